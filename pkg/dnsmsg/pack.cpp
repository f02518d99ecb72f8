#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/dnsmsg/name.h"
#include "pkg/dnsmsg/rdata_kind.h"

namespace cv::dnsmsg {
namespace {

constexpr std::size_t kMaxPointerOffset = 0x3fff;
constexpr std::size_t kMaxCount = 0xffff;

class PackWriter {
 public:
  std::vector<std::uint8_t>& bytes() { return out_; }

  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Bytes(const std::vector<std::uint8_t>& v) { out_.insert(out_.end(), v.begin(), v.end()); }
  void Put16At(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }

  // Writes a name; with compress, a suffix written before becomes a pointer. Suffixes are keyed
  // by their exact bytes, so a pointer never changes the case of what it stands for.
  base::Error Name(const std::string& text, bool compress) {
    base::Result<std::vector<std::string>> labels = NameLabels(text);
    if (!labels.ok()) return labels.error();
    for (std::size_t i = 0; i < labels->size(); ++i) {
      std::string key;
      for (std::size_t j = i; j < labels->size(); ++j) {
        key.push_back(static_cast<char>((*labels)[j].size()));
        key += (*labels)[j];
      }
      if (compress) {
        if (auto it = suffixes_.find(key); it != suffixes_.end()) {
          U16(static_cast<std::uint16_t>(0xc000 | it->second));
          return {};
        }
      }
      if (out_.size() <= kMaxPointerOffset) suffixes_.emplace(std::move(key), out_.size());
      U8(static_cast<std::uint8_t>((*labels)[i].size()));
      out_.insert(out_.end(), (*labels)[i].begin(), (*labels)[i].end());
    }
    U8(0);
    return {};
  }

 private:
  std::vector<std::uint8_t> out_;
  std::map<std::string, std::size_t> suffixes_;
};

base::Error KindMismatch(const Record& r) {
  return base::Errorf("rdata of record {} does not fit type {}", r.name, DNSTypeName(r.type));
}

template <typename T>
const T* RdataAs(const Record& r) {
  return std::get_if<T>(&r.data);
}

base::Error PackRdata(PackWriter& w, const Record& r) {
  const bool compress = CompressesRdataNames(r.type);
  switch (RdataKindFor(r.type, r.klass)) {
    case RdataKind::kRaw: {
      const auto* raw = RdataAs<RawRdata>(r);
      if (raw == nullptr) return KindMismatch(r);
      w.Bytes(raw->data);
      return {};
    }
    case RdataKind::kA:
    case RdataKind::kAAAA: {
      const auto* a = RdataAs<AddressRdata>(r);
      const bool v4 = r.type == kDNSTypeA;
      if (a == nullptr || (v4 ? !a->addr.Is4() : !a->addr.Is6())) return KindMismatch(r);
      w.Bytes(a->addr.AsSlice());
      return {};
    }
    case RdataKind::kName: {
      const auto* n = RdataAs<NameRdata>(r);
      if (n == nullptr) return KindMismatch(r);
      return w.Name(n->name, compress);
    }
    case RdataKind::kMX: {
      const auto* mx = RdataAs<MXRdata>(r);
      if (mx == nullptr) return KindMismatch(r);
      w.U16(mx->preference);
      return w.Name(mx->exchange, compress);
    }
    case RdataKind::kTXT: {
      const auto* txt = RdataAs<TXTRdata>(r);
      if (txt == nullptr) return KindMismatch(r);
      for (const std::string& s : txt->strings) {
        if (s.size() > 255) return base::Errorf("TXT string of {} longer than 255 bytes", r.name);
        w.U8(static_cast<std::uint8_t>(s.size()));
        w.Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
      }
      return {};
    }
    case RdataKind::kSOA: {
      const auto* soa = RdataAs<SOARdata>(r);
      if (soa == nullptr) return KindMismatch(r);
      if (base::Error err = w.Name(soa->mname, compress)) return err;
      if (base::Error err = w.Name(soa->rname, compress)) return err;
      for (std::uint32_t v : {soa->serial, soa->refresh, soa->retry, soa->expire, soa->minimum}) {
        w.U32(v);
      }
      return {};
    }
    case RdataKind::kSRV: {
      const auto* srv = RdataAs<SRVRdata>(r);
      if (srv == nullptr) return KindMismatch(r);
      w.U16(srv->priority);
      w.U16(srv->weight);
      w.U16(srv->port);
      return w.Name(srv->target, false);
    }
    case RdataKind::kSVCB: {
      const auto* svcb = RdataAs<SVCBRdata>(r);
      if (svcb == nullptr) return KindMismatch(r);
      w.U16(svcb->priority);
      if (base::Error err = w.Name(svcb->target, false)) return err;
      for (const SvcParam& p : svcb->params) {
        if (p.value.size() > 0xffff) return base::Errorf("SvcParam of {} too long", r.name);
        w.U16(p.key);
        w.U16(static_cast<std::uint16_t>(p.value.size()));
        w.Bytes(p.value);
      }
      return {};
    }
  }
  return KindMismatch(r);
}

base::Error PackRecord(PackWriter& w, const Record& r) {
  if (base::Error err = w.Name(r.name, true)) return err;
  w.U16(r.type);
  w.U16(r.klass);
  w.U32(r.ttl);
  const std::size_t length_at = w.bytes().size();
  w.U16(0);
  if (base::Error err = PackRdata(w, r)) return err;
  const std::size_t length = w.bytes().size() - length_at - 2;
  if (length > 0xffff) return base::Errorf("rdata of {} longer than 65535 bytes", r.name);
  w.Put16At(length_at, static_cast<std::uint16_t>(length));
  return {};
}

std::uint16_t HeaderFlags(const Header& h) {
  return static_cast<std::uint16_t>(
      (h.response ? 0x8000 : 0) | ((h.opcode & 0xf) << 11) | (h.authoritative ? 0x0400 : 0) |
      (h.truncated ? 0x0200 : 0) | (h.recursion_desired ? 0x0100 : 0) |
      (h.recursion_available ? 0x0080 : 0) | (h.zero ? 0x0040 : 0) |
      (h.authentic_data ? 0x0020 : 0) | (h.checking_disabled ? 0x0010 : 0) | (h.rcode & 0xf));
}

}  // namespace

base::Result<std::vector<std::uint8_t>> Pack(const Message& m) {
  const Header& h = m.header;
  if (h.opcode > 0xf) return base::Errorf("opcode {} does not fit 4 bits", h.opcode);
  if (h.rcode > 0xfff) return base::Errorf("response code {} does not fit 12 bits", h.rcode);
  if (h.rcode > 0xf && !m.edns) {
    return base::Errorf("response code {} needs an OPT record", h.rcode);
  }
  const std::size_t additional = m.additional.size() + (m.edns ? 1 : 0);
  if (m.question.size() > kMaxCount || m.answer.size() > kMaxCount ||
      m.authority.size() > kMaxCount || additional > kMaxCount) {
    return base::Error::New("too many records for one DNS message");
  }
  PackWriter w;
  w.U16(h.id);
  w.U16(HeaderFlags(h));
  w.U16(static_cast<std::uint16_t>(m.question.size()));
  w.U16(static_cast<std::uint16_t>(m.answer.size()));
  w.U16(static_cast<std::uint16_t>(m.authority.size()));
  w.U16(static_cast<std::uint16_t>(additional));
  for (const Question& q : m.question) {
    if (base::Error err = w.Name(q.name, true)) return err;
    w.U16(q.type);
    w.U16(q.klass);
  }
  for (const auto* section : {&m.answer, &m.authority, &m.additional}) {
    for (const Record& r : *section) {
      if (r.type == kDNSTypeOPT) return base::Error::New("OPT record outside Message::edns");
      if (base::Error err = PackRecord(w, r)) return err;
    }
  }
  if (m.edns) {
    const Edns& e = *m.edns;
    w.U8(0);
    w.U16(kDNSTypeOPT);
    w.U16(e.udp_size);
    w.U8(static_cast<std::uint8_t>(h.rcode >> 4));
    w.U8(e.version);
    w.U16(static_cast<std::uint16_t>((e.dnssec_ok ? 0x8000 : 0) | (e.flags & 0x7fff)));
    const std::size_t length_at = w.bytes().size();
    w.U16(0);
    for (const EdnsOption& o : e.options) {
      if (o.data.size() > 0xffff) return base::Errorf("EDNS0 option {} too long", o.code);
      w.U16(o.code);
      w.U16(static_cast<std::uint16_t>(o.data.size()));
      w.Bytes(o.data);
    }
    const std::size_t length = w.bytes().size() - length_at - 2;
    if (length > 0xffff) return base::Error::New("EDNS0 options longer than 65535 bytes");
    w.Put16At(length_at, static_cast<std::uint16_t>(length));
  }
  return std::move(w.bytes());
}

}  // namespace cv::dnsmsg
