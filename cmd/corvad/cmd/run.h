// The daemon's run step: configuration, logging, the start sequence, the wait for the stop
// signal and the stop sequence. It runs on the thread the entry gives it (the main thread of a
// console daemon, the service's daemon thread) and starts no other thread of its own.
#pragma once

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cmd/corvad/cmd/deps.h"
#include "logging/logger.h"
#include "pkg/build/build.h"
#include "pkg/config/args.h"
#include "pkg/system/system_cfg.h"

namespace cv::corvad {

// The configuration and its warnings; an invalid one is the fatal "fatal config error: %s".
base::Result<config::ResolvedConfig> ParseConfig(const build::Info& info, const config::Args& args);

// Configures the process-wide logging from cfg: level, "corvad.log" and "error.log" in the log
// folder (none without one), the name and instance widths, the per-logger overrides when any.
void InitLogger(const system::SystemCfg& cfg);

// The stop signal: when ctx ends it logs "Aborted" and puts one token into the queue, on the
// executor rather than a thread of its own. Once destroyed it no longer watches ctx.
class StopSignal {
 public:
  StopSignal(const base::Context& ctx, logging::Logger log);
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Blocks until the token arrives.
  void Wait() const;

 private:
  base::ChanPtr<bool> queue_ = base::MakeChan<bool>(1);
  base::DoneRegistration on_stop_;
};

std::unique_ptr<StopSignal> SetupSignalHandler(const base::Context& ctx, logging::Logger log);

// The run step. Returns an error only for a fatal start-up error (marked by Fatal); nothing in
// the stop sequence fails.
base::Error run(const base::Context& ctx, const config::Args& args, const Deps& deps);

}  // namespace cv::corvad
