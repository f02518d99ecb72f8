// Reading the auto-setup archive with libarchive, entirely in memory.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "pkg/runtime/runshared/provisioning.h"

namespace cv::runshared {
namespace {

constexpr std::array<std::string_view, 5> kInstalledNames = {
    "manifest.yaml", "identity-private.key", "identity-public.key", "node.key", "node.cert"};
constexpr std::string_view kStatePrefix = "state/";

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

base::Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error::New(text != nullptr ? text : "unknown archive error");
}

// The name's last element when it is one of the five under "state/" and has no ".." element;
// empty otherwise.
std::string_view InstalledName(std::string_view name) {
  if (!name.starts_with(kStatePrefix)) return {};
  std::string_view last;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t end = name.find_first_of("/\\", start);
    const std::string_view element =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (element == "..") return {};
    last = element;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (std::string_view wanted : kInstalledNames) {
    if (last == wanted) return wanted;
  }
  return {};
}

// Whether the entry is a plain regular file: no symlink, no hard link to another entry.
bool IsPlainFile(archive_entry* entry) {
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         archive_entry_symlink(entry) == nullptr;
}

}  // namespace

base::Result<std::map<std::string, std::string>> ReadInstallArchive(
    std::string_view body, const ProvisioningLimits& limits) {
  // libarchive would also take a tar without compression: the body must be gzip itself.
  if (body.size() < 2 || static_cast<unsigned char>(body[0]) != 0x1f ||
      static_cast<unsigned char>(body[1]) != 0x8b) {
    return base::Error::New("decompress install archive: gzip: invalid header");
  }
  ArchivePtr a(archive_read_new());
  if (!a) return base::Error::New("decompress install archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_memory(a.get(), body.data(), body.size()) != ARCHIVE_OK) {
    return base::Errorf("decompress install archive: {}", ArchiveError(a.get()));
  }

  auto too_large = [&] {
    return archive_filter_bytes(a.get(), 0) > static_cast<la_int64_t>(limits.max_decompressed);
  };
  const base::Error kTooLarge =
      base::Errorf("decompressed archive exceeds {} bytes", limits.max_decompressed);

  std::map<std::string, std::string> files;
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return base::Errorf("read archive stream: {}", ArchiveError(a.get()));
    }
    if (too_large()) return base::Errorf("read archive stream: {}", kTooLarge);
    const std::string entry_name =
        archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : std::string();
    const std::string_view installed = IsPlainFile(entry) ? InstalledName(entry_name) : "";
    // Every entry's data is read here, the skipped ones too, so that the decompressed total
    // stays bounded however large an entry claims to be.
    std::string content;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), chunk.data(), chunk.size());
      if (n == 0) break;
      if (n < 0) {
        base::Error err = ArchiveError(a.get());
        if (installed.empty()) return base::Errorf("read archive stream: {}", err);
        return base::Errorf("read archive file {}: {}", base::Quote(entry_name), err);
      }
      if (too_large()) return base::Errorf("read archive stream: {}", kTooLarge);
      if (installed.empty()) continue;
      if (content.size() + static_cast<std::size_t>(n) > limits.max_entry) {
        return base::Errorf("read archive file {}: file exceeds {} bytes", base::Quote(entry_name),
                            limits.max_entry);
      }
      content.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (!installed.empty()) files[std::string(installed)] = std::move(content);
  }
  return files;
}

}  // namespace cv::runshared
