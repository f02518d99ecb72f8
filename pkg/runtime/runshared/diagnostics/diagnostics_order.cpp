#include "pkg/runtime/runshared/diagnostics/diagnostics_order.h"

#include "base/result.h"
#include "base/strings.h"

namespace cv::runshared {
namespace {

int Sign(int value) { return (value > 0) - (value < 0); }

int CompareBytes(std::string_view a, std::string_view b) { return Sign(a.compare(b)); }

}  // namespace

int ComparePrefixes(const base::Prefix& a, const base::Prefix& b) {
  if (int c = a.Masked().Addr().Compare(b.Masked().Addr()); c != 0) return Sign(c);
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits() ? -1 : 1;
  return Sign(a.Addr().Compare(b.Addr()));
}

int ComparePrefixTexts(std::string_view a, std::string_view b) {
  base::Result<base::Prefix> pa = base::ParsePrefix(a);
  base::Result<base::Prefix> pb = base::ParsePrefix(b);
  if (!pa.ok() || !pb.ok()) return CompareBytes(a, b);
  return ComparePrefixes(*pa, *pb);
}

int CompareAddrTexts(std::string_view a, std::string_view b) {
  base::Result<base::Addr> pa = base::ParseAddr(a);
  base::Result<base::Addr> pb = base::ParseAddr(b);
  if (!pa.ok() || !pb.ok()) return CompareBytes(a, b);
  return Sign(pa->Compare(*pb));
}

std::string CanonicalAddrText(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  base::Result<base::Addr> addr = base::ParseAddr(trimmed);
  return addr.ok() ? addr->Unmap().String() : std::string(trimmed);
}

std::string CanonicalPrefixText(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  base::Result<base::Prefix> prefix = base::ParsePrefix(trimmed);
  return prefix.ok() ? prefix->Masked().String() : std::string(trimmed);
}

}  // namespace cv::runshared
