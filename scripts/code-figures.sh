#!/usr/bin/env bash
# Prints figures of the C++ code: locks and their annotations, public mutable state, empty
# component hooks and the spelling of names. Each figure prints with its definition so that a
# reader can repeat it. The counts are made on the text (comments and string literals removed),
# not on a parse, so they are close rather than exact.
#
#   scripts/code-figures.sh          this checkout
#   scripts/code-figures.sh DIR      the git checkout at DIR
#
# Product code: the tracked .h and .cpp files outside tests/, bench/ and fuzz folders, except
# *_test.cpp, *_labtest.cpp and test support headers (a name with "test", "testing" or "fake"
# as a word, included by no product source).
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
exec python3 - "$root" <<'PY'
import collections, os, re, subprocess, sys

root = sys.argv[1]
files = subprocess.run(["git", "-C", root, "ls-files", "*.h", "*.cpp"], check=True,
                       capture_output=True, text=True).stdout.split()

def strip(text):
    """The text with comments and the contents of string and character literals blanked, lines kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            if end < 0:
                out.append(c); i += 1; continue
            j = end + len(m.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator: 1'000
                out.append(c); i += 1; continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c); i += 1
    return "".join(out)

def is_test_name(path):
    parts = path.split("/")
    base = parts[-1]
    if parts[0] in ("tests", "bench") or "fuzz" in parts or "fuzz" in base:
        return True
    if base.endswith(("_test.cpp", "_labtest.cpp")):
        return True
    return re.search(r"(^|_)(test|testing|fake)(_|\.)", base) is not None

texts = {}
for f in files:
    with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
        texts[f] = strip(fh.read())
product_sources = [f for f in files if not is_test_name(f)]
# A test-named header that product code includes is product code (hooks the tests set).
included = set()
for f in product_sources:
    included.update(re.findall(r'#\s*include\s+"([^"]+)"', open(os.path.join(root, f), errors="replace").read()))
product = [f for f in files if not is_test_name(f) or (f.endswith(".h") and f in included)]
headers = [f for f in product if f.endswith(".h")]

def figure(title, definition, value, details=()):
    print(f"{title}: {value}")
    print(f"  definition: {definition}")
    for line in details:
        print(f"    {line}")
    print()

def count_in(paths, pattern):
    rx = re.compile(pattern, re.M)
    hits = []
    for f in paths:
        for m in rx.finditer(texts[f]):
            hits.append((f, texts[f].count("\n", 0, m.start()) + 1, m))
    return hits

print(f"corvad code figures ({len(product)} product files of {len(files)} tracked C++ files)\n")

# --- Locks -----------------------------------------------------------------------------------
decl_prefix = r"^[ \t]*(?:(?:mutable|static|inline|thread_local)\s+)*"
# base/mutex.h holds the std locks that base::Mutex and base::SharedMutex wrap.
std_locks = count_in([f for f in product if f != "base/mutex.h"], decl_prefix +
                     r"std::(mutex|shared_mutex|recursive_mutex|timed_mutex|recursive_timed_mutex|shared_timed_mutex)\s+\w+\s*(?:[;{=]|GUARDED)")
by_type = collections.Counter(m.group(1) for _, _, m in std_locks)
figure("std lock objects in product code", "declarations 'std::mutex|shared_mutex|recursive_mutex"
       "|timed_mutex|... NAME;' (members, statics and globals), "
       "base/mutex.h left out", len(std_locks),
       [f"std::{t}: {n}" for t, n in sorted(by_type.items())] +
       [f"{f}:{line}: std::{m.group(1)}" for f, line, m in std_locks])

base_locks = count_in(product, decl_prefix +
                      r"(?:(?:cv::)?base::|(?<![\w:]))(Mutex|SharedMutex)\s+(\w+)\s*(?:[;{=]|ACQUIRED)")
# Fields named by an annotation of the same file or of its .h/.cpp twin.
annotated_names = collections.defaultdict(set)
for f, _, m in count_in(product, r"\b(?:PT_)?GUARDED_BY\s*\(([^()]*)\)|\bREQUIRES(?:_SHARED)?\s*\(([^()]*)\)"
                                 r"|\bACQUIRED_(?:AFTER|BEFORE)\s*\(([^()]*)\)"):
    stem = os.path.splitext(f)[0]
    for group in m.groups():
        for name in (group or "").split(","):
            name = name.strip()
            if name:
                annotated_names[stem].add(re.split(r"\.|->", name)[-1])
guarding = [hit for hit in base_locks if hit[2].group(2) in annotated_names[os.path.splitext(hit[0])[0]]]
figure("base lock objects in product code", "declarations 'base::Mutex NAME;' or "
       "'base::SharedMutex NAME;' (unqualified inside namespace base)", len(base_locks),
       [f"base::{t}: {n}" for t, n in sorted(collections.Counter(m.group(1) for _, _, m in base_locks).items())] +
       [f"annotated (named by a GUARDED_BY, PT_GUARDED_BY, REQUIRES or ACQUIRED_* of the same "
        f"file or its .h/.cpp twin): {len(guarding)}"])
condvars = count_in(product, decl_prefix + r"(?:(?:cv::)?base::|(?<![\w:]))CondVar\s+\w+\s*;")
figure("base::CondVar objects in product code", "declarations 'base::CondVar NAME;'", len(condvars))

def annotation_count(macro):
    return len(count_in(product, r"(?<!define )\b" + macro + r"\s*\("))

figure("GUARDED_BY in product code", "uses of GUARDED_BY( (PT_GUARDED_BY counted apart)",
       annotation_count("GUARDED_BY"), [f"PT_GUARDED_BY: {annotation_count('PT_GUARDED_BY')}"])
lambda_requires = count_in(product, r"\]\s*\([^()]*\)\s*(?:mutable\s*)?REQUIRES(?:_SHARED)?\s*\(")
figure("REQUIRES in product code", "uses of REQUIRES( (REQUIRES_SHARED counted apart); "
       "lambdas are the uses right after a lambda's parameter list",
       annotation_count("REQUIRES"), [f"REQUIRES_SHARED: {annotation_count('REQUIRES_SHARED')}",
                                      f"on lambdas (either form): {len(lambda_requires)}"])

# *Locked declarations: a name ending in "Locked" after a type (not after '.', '->', '::' or an
# operator), up to its ';' or '{', with no REQUIRES in that tail.
def matching_paren(text, i):
    depth = 0
    for j in range(i, len(text)):
        if text[j] == "(":
            depth += 1
        elif text[j] == ")":
            depth -= 1
            if depth == 0:
                return j
    return len(text)

locked_rx = re.compile(r"\b(\w+Locked)\s*\(")
keywords = {"return", "else", "case", "throw", "co_return", "new", "delete", "goto", "co_await"}
unannotated, annotated_locked = [], 0
for f in product:
    text = texts[f]
    for m in locked_rx.finditer(text):
        before = text[:m.start()].rstrip()
        word = re.search(r"(\w+)$", before)
        if word and word.group(1) not in keywords:
            pass  # a type word: a declaration
        elif not re.search(r"(?<![-&])[*&>]$", before):
            continue  # a call, or the definition of a member declared in its class (Class::)
        close = matching_paren(text, m.end() - 1)
        tail = re.match(r"[^;{]*", text[close + 1:]).group(0)
        if re.search(r"\b(REQUIRES|REQUIRES_SHARED|NO_THREAD_SAFETY_ANALYSIS)\b", tail):
            annotated_locked += 1
        else:
            unannotated.append((f, text.count("\n", 0, m.start(1)) + 1, m.group(1)))
figure("*Locked declarations without REQUIRES", "functions declared or defined with a name ending in "
       "'Locked' whose declaration carries no REQUIRES, REQUIRES_SHARED or NO_THREAD_SAFETY_ANALYSIS "
       "(definitions of members, Class::NameLocked, are not declarations and not counted)",
       len(unannotated), [f"with one of them: {annotated_locked}"] +
       [f"{f}:{line}: {name}" for f, line, name in unannotated[:40]] +
       ([f"... {len(unannotated) - 40} more"] if len(unannotated) > 40 else []))

# --- Public mutable state ----------------------------------------------------------------------
class_rx = re.compile(r"(?<![\w<,])(?<!enum )(class|struct)\s+(?:alignas\s*\([^)]*\)\s*)?"
                      r"(?:[A-Z_]+(?:\([^()]*\))?\s+)*(\w+)\s*(?:final\s*)?(?::[^;{}()]*)?\{")
macro_rx = re.compile(r"\b(?:PT_)?GUARDED_BY\s*\([^()]*\)|\bACQUIRED_(?:AFTER|BEFORE)\s*\([^()]*\)"
                      r"|\balignas\s*\([^()]*\)|\[\[[^\]]*\]\]")

def block_end(text, i):
    """The index after the '}' that closes the '{' at i."""
    depth = 0
    for j in range(i, len(text)):
        if text[j] == "{":
            depth += 1
        elif text[j] == "}":
            depth -= 1
            if depth == 0:
                return j + 1
    return len(text)

def strip_angles(s):
    prev = None
    while prev != s:
        prev, s = s, re.sub(r"<[^<>]*>", "", s)
    return s

def members(body):
    """The statements at the top level of a class body: (access label or None, text, kind)."""
    i, n, start, out = 0, len(body), 0, []
    while i < n:
        c = body[i]
        if c == "{":
            j = block_end(body, i)
            head = body[start:i]
            if re.search(r"\)\s*(?:const|noexcept|override|final|mutable|->[^{]*|[A-Z_]+\s*\([^()]*\)|\s)*$", head) \
               or re.search(r"^\s*(?:(?:public|private|protected)\s*:\s*)*(?:enum|namespace)\b", head):
                out.append((head, body[i:j], "block"))
                start = i = j
                continue
            i = j
            continue
        if c == ";":
            out.append((body[start:i], "", "statement"))
            start = i + 1
        i += 1
    return out

public_data = []  # (path, class name, count)
for f in headers:
    text = texts[f]
    for m in class_rx.finditer(text):
        kind, name = m.group(1), m.group(2)
        open_brace = m.end() - 1
        body = text[open_brace + 1:block_end(text, open_brace) - 1]
        access = "public" if kind == "struct" else "private"
        data, methods = 0, 0
        for head, block, shape in members(body):
            for label in re.findall(r"\b(public|private|protected)\s*:(?!:)", head):
                access = label
            head = re.sub(r"\b(?:public|private|protected)\s*:(?!:)", " ", head).strip()
            if not head or re.match(r"(template|using|typedef|friend|static_assert|enum|class|struct|union|namespace)\b", head):
                continue
            decl = strip_angles(macro_rx.sub(" ", head))
            declarator = re.split(r"=|\{", decl)[0]
            if re.search(r"\boperator\b", decl):
                continue  # operator=, operator== and the like
            if "(" in declarator or shape == "block":
                fn = re.search(r"(~?\w+|operator\W*)\s*\(", declarator)
                if fn and fn.group(1) not in (name, "~" + name) and not fn.group(1).startswith(("~", "operator")):
                    methods += 1
                continue
            if access != "public" or re.search(r"\b(static|constexpr|const)\b", declarator):
                continue
            data += declarator.count(",") + 1
        if data and (kind == "class" or methods):
            public_data.append((f, name, kind, data))
public_data.sort(key=lambda row: (-row[3], row[0], row[1]))
if os.environ.get("CV_FIGURES_LIST"):
    for row in public_data:
        print(*row, file=sys.stderr)
figure("classes and structs with public mutable data in product headers",
       "a class with non-const, non-static data members in a public section, or a struct with such "
       "members that also declares member functions (constructors, destructors and operators not "
       "counted as functions); value: the types, then the members they expose",
       f"{sum(row[2] == 'class' for row in public_data)} classes and "
       f"{sum(row[2] == 'struct' for row in public_data)} structs, "
       f"{sum(row[3] for row in public_data)} members",
       ["top 10:"] + [f"{row[3]:3d}  {row[2]} {row[1]}  ({row[0]})" for row in public_data[:10]])

# --- Empty component hooks ---------------------------------------------------------------------
hooks = "Cleanup|GetReport|GetStatus|Query|Reset|Setup|Start|Stop|Update"
bases_rx = re.compile(r"(?<!enum )(?:class|struct)\s+(?:[A-Z_]+\s+)*(\w+)\s*(?:final\s*)?:([^;{}()]*)\{")
derived = {"ComponentBase"}
edges = [(m.group(1), m.group(2)) for f in product for m in bases_rx.finditer(texts[f])]
grown = True
while grown:
    grown = False
    for name, bases in edges:
        if name not in derived and any(re.search(r"\b" + b + r"\b", bases) for b in derived):
            derived.add(name)
            grown = True
derived.discard("ComponentBase")
empty_rx = re.compile(r"\b(" + hooks + r")\s*\([^()]*\)\s*(?:const\s*)?(?:override|final)\s*(?:final\s*)?"
                      r"\{\s*(?:return\s*\{\s*\}\s*;\s*)?\}")
empty_out_rx = re.compile(r"\b(\w+)::(" + hooks + r")\s*\([^()]*\)\s*(?:const\s*)?\{\s*(?:return\s*\{\s*\}\s*;\s*)?\}")
empty_hooks = []
for f in product:
    text = texts[f]
    for m in class_rx.finditer(text):
        if m.group(2) not in derived:
            continue
        open_brace = m.end() - 1
        body = text[open_brace:block_end(text, open_brace)]
        for h in empty_rx.finditer(body):
            empty_hooks.append(f"{f}: {m.group(2)}::{h.group(1)}")
    for h in empty_out_rx.finditer(text):
        if h.group(1) in derived:
            empty_hooks.append(f"{f}: {h.group(1)}::{h.group(2)}")
figure("empty lifecycle overrides of ComponentBase hooks",
       f"overrides of {hooks.replace('|', ', ')} with an empty body (or only 'return {{}};') in a "
       "class derived, directly or not, from ComponentBase, in the class or out of it",
       len(empty_hooks), empty_hooks[:20])

# --- Names -------------------------------------------------------------------------------------
# A declaration or definition: at the start of a line, type words, then NAME( where NAME starts
# lower-case and has an upper-case letter further on (camelCase, no underscore).
camel_rx = re.compile(r"^[ \t]*(?:\[\[\w+\]\]\s*)?((?:[\w:]+(?:<[^;(){}=]*>)?[\s*&]+)+)((?:\w+::)*)"
                      r"([a-z][a-z0-9]*[A-Z][A-Za-z0-9]*)\s*\(", re.M)
camel = []
for f in product:
    for m in camel_rx.finditer(texts[f]):
        first = m.group(1).split()[0]
        if first in keywords or first.startswith(("return", "co_")):
            continue
        if re.match(r"k[A-Z]", m.group(3)):
            continue  # a constant constructed in place: const Type kName(...)
        camel.append((f, m.group(3)))
by_folder = collections.Counter("/".join(f.split("/")[:2]) for f, _ in camel)
figure("camelCase functions in product code",
       "lines that open with a return type (no '=' before the name) and then declare or define "
       "NAME( where NAME starts lower-case and has an upper-case letter later (no underscore, "
       "not a kConstant); "
       "a function declared and defined counts twice",
       f"{len(camel)} declarations, {len({name for _, name in camel})} distinct names",
       ["by folder:"] + [f"{n:4d}  {folder}" for folder, n in by_folder.most_common(10)] +
       ([f"{f}: {name}" for f, name in camel] if len(camel) <= 20 else []))

def spelling(paths, token):
    # Not a longer word that starts so (Dnsmasq, Dnspython).
    rx = re.compile(r"\b\w*" + token + r"(?![a-z])\w*\b")
    uses = [name for f in paths for name in rx.findall(texts[f])]
    return len(uses), len(set(uses))

for scope, paths in (("product code", product), ("all C++ files", files)):
    dns_uses, dns_names = spelling(paths, "Dns")
    upper_uses, upper_names = spelling(paths, "DNS")
    figure(f"'Dns' against 'DNS' in identifiers ({scope})",
           "identifier tokens (outside comments and strings) containing 'Dns', and those containing "
           "'DNS', each not followed by a lower-case letter (Dnsmasq is a name of its own)",
           f"Dns {dns_uses} uses ({dns_names} names), DNS {upper_uses} uses ({upper_names} names)")
PY
