// StateStore<T>: one JSON file holding one value of record type T; the one way the agent
// persists a piece of state. It reads, validates, writes and deletes; what the value means and
// when it is saved is its owner's business. It keeps no copy of the value and no open file, and
// has no lock: the owner uses it from one thread (two saves at once each replace the file whole;
// the later one wins).
//
// T is default-constructible and converts to and from base::Json (to_json / from_json found by
// ADL); keys it does not read are ignored. T may declare its validation rules as
//   base::Error Validate() const;   // the error names the field and the rule
// which every load applies. A T that holds private keys, passwords or password hashes declares
//   static constexpr bool kHoldsSecrets = true;
// so that even Save never logs its content (as SavePrivate).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "logging/logger.h"
#include "pkg/filestore/files.h"
#include "pkg/filestore/paths.h"

namespace cv::filestore {

template <class T>
class StateStore {
 public:
  // read_file and write_file come from the owner's RuntimePaths, so that a system runtime writes
  // protected files and a profile runtime plain user files.
  StateStore(std::string path, ReadFileFunc read_file, WriteFileFunc write_file,
             logging::Logger log)
      : path_(std::move(path)),
        read_file_(std::move(read_file)),
        write_file_(std::move(write_file)),
        log_(std::move(log)) {}

  // The stored value; nothing when the file cannot be read (quietly), is not valid JSON for T
  // (logged at error level with the file's path) or breaks T's rules (logged at warn level). The
  // file is left alone.
  std::optional<T> Load() const {
    base::Result<std::string> content = read_file_(path_);
    if (!content.ok()) return std::nullopt;
    base::Result<base::Json> json = base::Parse(*content);
    if (!json.ok()) return InvalidJson(json.error());
    base::Result<T> value = base::Decode<T>(*json);
    if (!value.ok()) return InvalidJson(value.error());
    if constexpr (kHasRules) {
      if (base::Error err = value->Validate()) {
        log_.Warnf("Error loading state: invalid format: {}", err);
        return std::nullopt;
      }
    }
    log_.Debug("State loaded successfully");
    return std::move(value).value();
  }

  // Writes the value as compact JSON (atomically, through write_file) and logs it at trace level.
  base::Error Save(const T& value) const { return Write(value, /*log_value=*/!kHoldsSecrets); }
  // Save without logging the value: for values that hold keys or other secrets.
  base::Error SavePrivate(const T& value) const { return Write(value, /*log_value=*/false); }

  // Deletes the file; a missing file counts as deleted. A failure is returned, not logged.
  base::Error Reset() const {
    CV_RETURN_IF_ERROR(DeleteFile(path_));
    log_.Debug("State reset successfully");
    return {};
  }

  bool Exists() const { return FileExists(path_); }

  const std::string& path() const { return path_; }

 private:
  static constexpr bool kHasRules = requires(const T& value) {
    { value.Validate() } -> std::same_as<base::Error>;
  };
  static constexpr bool kHoldsSecrets = [] {
    if constexpr (requires { T::kHoldsSecrets; }) {
      return static_cast<bool>(T::kHoldsSecrets);
    } else {
      return false;
    }
  }();

  // err names the line and column of a syntax error, never the content: the log goes into
  // diagnostics reports, and state files hold keys.
  std::nullopt_t InvalidJson(const base::Error& err) const {
    log_.Errorf("Error loading state: invalid JSON: {}", base::Wrap(err, path_));
    return std::nullopt;
  }

  base::Error Write(const T& value, bool log_value) const {
    base::Result<std::string> bytes = base::DumpJson(value);
    if (!bytes.ok()) return base::Errorf("encoding state: {}", bytes.error());
    CV_RETURN_IF_ERROR(write_file_(path_, *bytes));
    log_.Debug("State saved successfully");
    if (log_value) log_.LogJson(logging::kTraceLevel, *bytes);
    return {};
  }

  std::string path_;
  ReadFileFunc read_file_;
  WriteFileFunc write_file_;
  logging::Logger log_;
};

}  // namespace cv::filestore
