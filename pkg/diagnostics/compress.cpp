#include "pkg/diagnostics/compress.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "base/json_text.h"

namespace cv::diagnostics {
namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t AppendToBytes(archive*, void* client, const void* buffer, size_t length) {
  auto* out = static_cast<base::Bytes*>(client);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  out->insert(out->end(), bytes, bytes + length);
  return static_cast<la_ssize_t>(length);
}

base::Error ArchiveError(archive* a, std::string_view step) {
  const char* text = archive_error_string(a);
  return base::Errorf("{}: {}", step, text != nullptr ? text : "failed");
}

}  // namespace

base::Result<base::Bytes> CompressReport(const Report& report) {
  std::string text = base::EncodeJSONText(base::Json(report), 2);
  text.push_back('\n');

  base::Bytes out;
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  if (!a) return base::Error::New("compressing report: out of memory");
  // One raw stream through gzip, without padding to blocks.
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_raw(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK) {
    return ArchiveError(a.get(), "compressing report");
  }
  if (archive_write_open(a.get(), &out, nullptr, AppendToBytes, nullptr) != ARCHIVE_OK) {
    return ArchiveError(a.get(), "compressing report");
  }
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(text.size()));
  if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
    return ArchiveError(a.get(), "compressing report");
  }
  if (archive_write_data(a.get(), text.data(), text.size()) !=
      static_cast<la_ssize_t>(text.size())) {
    return ArchiveError(a.get(), "compressing report");
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return ArchiveError(a.get(), "compressing report");
  }
  return out;
}

}  // namespace cv::diagnostics
