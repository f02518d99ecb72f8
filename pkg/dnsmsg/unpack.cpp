#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/dnsmsg/name.h"
#include "pkg/dnsmsg/rdata_kind.h"

namespace cv::dnsmsg {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMinQuestionSize = 5;  // root name, type, class
constexpr std::size_t kMinRecordSize = 11;   // root name, type, class, TTL, rdata length

base::Error Malformed(std::string_view what) {
  return base::Errorf("malformed DNS message: {}", what);
}

// Reads from the whole message; `end` bounds the bytes of the part being read (a record's
// rdata), while compression pointers may reach back anywhere before themselves.
class UnpackReader {
 public:
  explicit UnpackReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return data_.size(); }
  std::size_t end() const { return end_; }
  void set_end(std::size_t end) { end_ = end; }

  base::Result<std::uint8_t> U8() {
    if (end_ - pos_ < 1) return Malformed("truncated");
    return data_[pos_++];
  }
  base::Result<std::uint16_t> U16() {
    if (end_ - pos_ < 2) return Malformed("truncated");
    const auto v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  base::Result<std::uint32_t> U32() {
    CV_ASSIGN_OR_RETURN(std::uint16_t hi, U16());
    CV_ASSIGN_OR_RETURN(std::uint16_t lo, U16());
    return (static_cast<std::uint32_t>(hi) << 16) | lo;
  }
  base::Result<std::vector<std::uint8_t>> Bytes(std::size_t n) {
    if (end_ - pos_ < n) return Malformed("truncated");
    std::vector<std::uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }

  base::Result<std::string> Name() {
    std::vector<std::string> labels;
    std::size_t wire = 1;
    std::size_t at = pos_;
    std::size_t limit = end_;
    bool jumped = false;
    for (;;) {
      if (at >= limit) return Malformed("name runs past its bounds");
      const std::uint8_t len = data_[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= limit) return Malformed("name runs past its bounds");
        const std::size_t target = static_cast<std::size_t>((len & 0x3f) << 8) | data_[at + 1];
        if (target >= at) return Malformed("compression pointer does not point back");
        if (!jumped) pos_ = at + 2;
        jumped = true;
        // Bytes before a pointer are inside the message and need no further bound.
        limit = at;
        at = target;
        continue;
      }
      if ((len & 0xc0) != 0) return Malformed("unsupported label type");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return NameText(labels);
      }
      wire += len + 1;
      if (wire > kMaxNameWireLength) return Malformed("name longer than 255 bytes");
      if (limit - at - 1 < len) return Malformed("name runs past its bounds");
      labels.emplace_back(reinterpret_cast<const char*>(data_.data() + at + 1), len);
      at += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t end_ = data_.size();
};

base::Result<Rdata> ReadRdata(UnpackReader& r, std::uint16_t type, std::uint16_t klass,
                              std::size_t length) {
  switch (RdataKindFor(type, klass)) {
    case RdataKind::kRaw: {
      CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> data, r.Bytes(length));
      return Rdata(RawRdata{std::move(data)});
    }
    case RdataKind::kA:
    case RdataKind::kAAAA: {
      if (length != (type == kDNSTypeA ? 4u : 16u)) return Malformed("address of wrong length");
      CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> data, r.Bytes(length));
      return Rdata(AddressRdata{*base::AddrFromSlice(data)});
    }
    case RdataKind::kName: {
      CV_ASSIGN_OR_RETURN(std::string name, r.Name());
      return Rdata(NameRdata{std::move(name)});
    }
    case RdataKind::kMX: {
      MXRdata mx;
      CV_ASSIGN_OR_RETURN(mx.preference, r.U16());
      CV_ASSIGN_OR_RETURN(mx.exchange, r.Name());
      return Rdata(std::move(mx));
    }
    case RdataKind::kTXT: {
      TXTRdata txt;
      while (r.pos() < r.end()) {
        CV_ASSIGN_OR_RETURN(std::uint8_t n, r.U8());
        CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> s, r.Bytes(n));
        txt.strings.emplace_back(s.begin(), s.end());
      }
      return Rdata(std::move(txt));
    }
    case RdataKind::kSOA: {
      SOARdata soa;
      CV_ASSIGN_OR_RETURN(soa.mname, r.Name());
      CV_ASSIGN_OR_RETURN(soa.rname, r.Name());
      for (std::uint32_t* v : {&soa.serial, &soa.refresh, &soa.retry, &soa.expire, &soa.minimum}) {
        CV_ASSIGN_OR_RETURN(*v, r.U32());
      }
      return Rdata(std::move(soa));
    }
    case RdataKind::kSRV: {
      SRVRdata srv;
      CV_ASSIGN_OR_RETURN(srv.priority, r.U16());
      CV_ASSIGN_OR_RETURN(srv.weight, r.U16());
      CV_ASSIGN_OR_RETURN(srv.port, r.U16());
      CV_ASSIGN_OR_RETURN(srv.target, r.Name());
      return Rdata(std::move(srv));
    }
    case RdataKind::kSVCB: {
      SVCBRdata svcb;
      CV_ASSIGN_OR_RETURN(svcb.priority, r.U16());
      CV_ASSIGN_OR_RETURN(svcb.target, r.Name());
      while (r.pos() < r.end()) {
        SvcParam p;
        CV_ASSIGN_OR_RETURN(p.key, r.U16());
        CV_ASSIGN_OR_RETURN(std::uint16_t n, r.U16());
        CV_ASSIGN_OR_RETURN(p.value, r.Bytes(n));
        svcb.params.push_back(std::move(p));
      }
      return Rdata(std::move(svcb));
    }
  }
  return Malformed("unknown rdata kind");
}

base::Result<Edns> ReadOpt(UnpackReader& r, std::uint16_t udp_size, std::uint32_t ttl, Header& h) {
  Edns e;
  e.udp_size = udp_size;
  h.rcode = static_cast<std::uint16_t>(((ttl >> 24) << 4) | h.rcode);
  e.version = static_cast<std::uint8_t>(ttl >> 16);
  e.dnssec_ok = (ttl & 0x8000) != 0;
  e.flags = static_cast<std::uint16_t>(ttl & 0x7fff);
  while (r.pos() < r.end()) {
    EdnsOption o;
    CV_ASSIGN_OR_RETURN(o.code, r.U16());
    CV_ASSIGN_OR_RETURN(std::uint16_t n, r.U16());
    CV_ASSIGN_OR_RETURN(o.data, r.Bytes(n));
    e.options.push_back(std::move(o));
  }
  return e;
}

// One record of a section; the OPT record goes to m.edns instead.
base::Error ReadRecord(UnpackReader& r, Message& m, std::vector<Record>& section, bool additional) {
  Record rec;
  CV_ASSIGN_OR_RETURN(rec.name, r.Name());
  CV_ASSIGN_OR_RETURN(rec.type, r.U16());
  CV_ASSIGN_OR_RETURN(rec.klass, r.U16());
  CV_ASSIGN_OR_RETURN(rec.ttl, r.U32());
  CV_ASSIGN_OR_RETURN(std::uint16_t length, r.U16());
  if (r.size() - r.pos() < length) return Malformed("rdata runs past the message");
  const std::size_t rdata_end = r.pos() + length;
  r.set_end(rdata_end);
  if (rec.type == kDNSTypeOPT) {
    if (!additional) return Malformed("OPT record outside the additional section");
    if (m.edns) return Malformed("second OPT record");
    if (rec.name != ".") return Malformed("OPT record not owned by the root");
    CV_ASSIGN_OR_RETURN(m.edns, ReadOpt(r, rec.klass, rec.ttl, m.header));
  } else {
    CV_ASSIGN_OR_RETURN(rec.data, ReadRdata(r, rec.type, rec.klass, length));
    section.push_back(std::move(rec));
  }
  if (r.pos() != rdata_end) return Malformed("rdata shorter than its length");
  r.set_end(r.size());
  return {};
}

}  // namespace

base::Result<Message> Unpack(std::span<const std::uint8_t> wire) {
  if (wire.size() < kHeaderSize) return Malformed("shorter than a header");
  UnpackReader r(wire);
  Message m;
  Header& h = m.header;
  CV_ASSIGN_OR_RETURN(h.id, r.U16());
  CV_ASSIGN_OR_RETURN(std::uint16_t flags, r.U16());
  h.response = (flags & 0x8000) != 0;
  h.opcode = static_cast<std::uint8_t>((flags >> 11) & 0xf);
  h.authoritative = (flags & 0x0400) != 0;
  h.truncated = (flags & 0x0200) != 0;
  h.recursion_desired = (flags & 0x0100) != 0;
  h.recursion_available = (flags & 0x0080) != 0;
  h.zero = (flags & 0x0040) != 0;
  h.authentic_data = (flags & 0x0020) != 0;
  h.checking_disabled = (flags & 0x0010) != 0;
  h.rcode = flags & 0xf;
  std::array<std::uint16_t, 4> counts{};
  for (std::uint16_t& c : counts) {
    CV_ASSIGN_OR_RETURN(c, r.U16());
  }
  const std::size_t records = std::size_t{counts[1]} + counts[2] + counts[3];
  if (counts[0] * kMinQuestionSize + records * kMinRecordSize > wire.size() - kHeaderSize) {
    return Malformed("counts exceed the message");
  }
  m.question.reserve(counts[0]);
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    CV_ASSIGN_OR_RETURN(q.name, r.Name());
    CV_ASSIGN_OR_RETURN(q.type, r.U16());
    CV_ASSIGN_OR_RETURN(q.klass, r.U16());
    m.question.push_back(std::move(q));
  }
  m.answer.reserve(counts[1]);
  m.authority.reserve(counts[2]);
  m.additional.reserve(counts[3]);
  for (std::uint16_t i = 0; i < counts[1]; ++i) {
    if (base::Error err = ReadRecord(r, m, m.answer, false)) return err;
  }
  for (std::uint16_t i = 0; i < counts[2]; ++i) {
    if (base::Error err = ReadRecord(r, m, m.authority, false)) return err;
  }
  for (std::uint16_t i = 0; i < counts[3]; ++i) {
    if (base::Error err = ReadRecord(r, m, m.additional, true)) return err;
  }
  if (r.pos() != wire.size()) return Malformed("trailing bytes");
  m.wire.assign(wire.begin(), wire.end());
  return m;
}

}  // namespace cv::dnsmsg
