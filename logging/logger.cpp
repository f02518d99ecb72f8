#include "logging/logger.h"

#include <cstdio>
#include <cstdlib>

#include "base/mutex.h"
#include "logging/chain.h"
#include "logging/level_state.h"
#include "logging/line_format.h"

namespace cv::logging {
namespace detail {

// What the copies of one Logger share: the identity (name, 0x1F, instance), the name's level
// state, the chain installed when the logger was made, the subject its records carry and the
// cached name column.
class LoggerCore {
 public:
  LoggerCore(std::string identity, std::shared_ptr<NameState> name_state,
             std::shared_ptr<const Chain> chain, std::string subject = {})
      : identity_(std::move(identity)),
        name_size_(identity_.find('\x1f')),
        name_state_(std::move(name_state)),
        chain_(std::move(chain)),
        subject_(std::move(subject)) {
    column_ = BuildColumn();
  }

  // The same logger whose records carry subject.
  std::shared_ptr<const LoggerCore> WithSubject(std::string subject) const {
    return std::make_shared<const LoggerCore>(identity_, name_state_, chain_, std::move(subject));
  }

  std::string_view name() const { return std::string_view(identity_).substr(0, name_size_); }
  std::string_view instance() const { return std::string_view(identity_).substr(name_size_ + 1); }
  const std::atomic<std::int32_t>& level() const { return name_state_->level; }
  const Chain* chain() const { return chain_.get(); }
  std::string_view subject() const { return subject_; }

  // The filled name column, rebuilt when the widths changed since it was made.
  std::string NameColumn() const {
    base::MutexLock lock(column_mu_);
    if (column_version_ != ColumnVersion()) column_ = BuildColumn();
    return column_;
  }

 private:
  // Under column_mu_, or from the constructor.
  std::string BuildColumn() const REQUIRES(column_mu_) {
    column_version_ = ColumnVersion();
    return detail::NameColumn(name(), instance(), CurrentWidths());
  }

  const std::string identity_;
  const std::size_t name_size_;
  const std::shared_ptr<NameState> name_state_;
  const std::shared_ptr<const Chain> chain_;
  const std::string subject_;

  mutable base::Mutex column_mu_;
  mutable std::uint64_t column_version_ GUARDED_BY(column_mu_) = 0;
  mutable std::string column_;
};

bool StreamWants(const LoggerCore& core, Level level) {
  const std::optional<Level> wanted = StreamLevelFor(core.name());
  return wanted && level >= *wanted;
}

std::string JoinDump(std::string_view message, std::string_view dump) {
  if (message.empty()) return std::string(dump);
  if (dump.empty()) return std::string(message);
  return fmt::format("{} {}", message, dump);
}

}  // namespace detail

namespace {

// {"key": value, ...}; empty for no fields.
std::string FieldsObject(const std::vector<detail::Field>& fields) {
  if (fields.empty()) return "";
  std::string object = "{";
  for (const detail::Field& field : fields) {
    if (object.size() > 1) object += ", ";
    object += detail::JsonQuote(field.key);
    object += ": ";
    object += field.json;
  }
  object += '}';
  return object;
}

}  // namespace

Logger NewInstanceLogger(std::string_view name, std::string_view instance) {
  std::string identity = fmt::format("{}\x1f{}", name, instance);
  // The name is what precedes the identity's first 0x1F, also when name itself holds one.
  auto name_state = detail::AcquireNameState(identity.substr(0, identity.find('\x1f')));
  auto core = std::make_shared<const detail::LoggerCore>(std::move(identity), std::move(name_state),
                                                         detail::InstalledChain());
  const std::atomic<std::int32_t>* level = &core->level();
  return Logger(std::move(core), level);
}

Logger Logger::WithSubject(std::string subject) const {
  if (!core_) return *this;
  std::shared_ptr<const detail::LoggerCore> core = core_->WithSubject(std::move(subject));
  const std::atomic<std::int32_t>* level = &core->level();
  return Logger(std::move(core), level);
}

Level Logger::CurrLevel() const {
  if (!core_) return kInfoLevel;
  const Level level(static_cast<std::int8_t>(level_->load(std::memory_order_relaxed)));
  const std::optional<Level> wanted = detail::StreamLevelFor(core_->name());
  return wanted && *wanted < level ? *wanted : level;
}

base::Error Logger::Sync() const {
  if (!core_ || core_->chain() == nullptr) return {};
  return core_->chain()->Sync();
}

void Logger::WriteWithFields(Level level, std::string_view message,
                             const detail::FieldList& fields) const {
  if (fields.dangling_key && Passes(kErrorLevel))
    Write(kErrorLevel, "Ignored key without a value.");
  if (fields.non_text_keys && Passes(kErrorLevel)) {
    Write(kErrorLevel, "Ignored key-value pairs with non-string keys.");
  }
  Write(level, message, FieldsObject(fields.fields));
}

void Logger::Write(Level level, std::string_view message, std::string_view fields) const {
  const detail::Chain* chain = core_->chain();
  if (chain != nullptr) {
    const detail::Entry entry{
        std::chrono::system_clock::now(),
        level,
        core_->name(),
        core_->instance(),
        Level(static_cast<std::int8_t>(level_->load(std::memory_order_relaxed))),
        message,
        fields,
        core_->subject()};
    chain->Write(entry, chain->AnyLineTakes(entry) ? core_->NameColumn() : std::string());
  }
  if (level == kPanicLevel) throw LoggedPanic(std::string(message));
  if (level == kFatalLevel) {
    if (chain != nullptr) chain->Sync().IgnoreError();
    std::fflush(nullptr);
    std::exit(1);
  }
}

}  // namespace cv::logging
