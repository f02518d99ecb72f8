#!/usr/bin/python3
"""Prints dnspython's record types and response codes as JSON: {"types": [[number, name], ...],
"rcodes": [[number, name], ...]}, each number with dnspython's text for it."""
import json

import dns.rcode
import dns.rdatatype

types = sorted((int(t), dns.rdatatype.to_text(t)) for t in dns.rdatatype.RdataType)
rcodes = sorted((int(r), dns.rcode.to_text(r)) for r in dns.rcode.Rcode)
print(json.dumps({"types": types, "rcodes": rcodes}))
