// What the device jobs and the system jobs do alike with their runs: the
// registry's list and its lookups, and closing a run. `State` below is
// either registry's State (a lock `mu`, a record `Persisted` with
// ElapsedTime, Owner, Stderr and RC, and the percent rule
// SetPercentCompleteLimitIfNoRC).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "global/settings.h"
#include "job/jobfiles.h"
#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "platform/error/error.h"
#include "platform/http/http.h"

namespace veltrane::job {

// The list of a registry: registration order, one lock over the list and
// what the registry keeps beside it. IDs match in any letter case.
template <class State>
struct Registry {
  using Ptr = std::shared_ptr<State>;
  std::shared_mutex mu;
  std::vector<Ptr> all;
  std::string dir;
  logx::ExecSource exs;

  // mu held (either mode): the first State whose ID equals `id`.
  Ptr FindLocked(std::string_view id) const {
    for (const auto& st : all)
      if (http::EqualFold(st->ID, id)) return st;
    return nullptr;
  }
  // The same under the lock; a miss is logged at `level` with `what`.
  Ptr Find(std::string_view id, const logx::Logger& level, logx::Fmt what) {
    Ptr st;
    {
      std::shared_lock lk(mu);
      st = FindLocked(id);
    }
    if (!st) level.Printf(what, id);
    return st;
  }
  std::vector<Ptr> Copy() {
    std::shared_lock lk(mu);
    return all;
  }
  void Clear() {
    std::unique_lock lk(mu);
    all.clear();
  }
};

// Closes a run after an OS command (st.mu held; the caller writes): return
// code 0, percent 100 (the percent rule), then the command's return code
// and, when it failed, " ERROR: <its stderr>" appended to Stderr.
template <class State>
void CloseAfterCommandLocked(State& st, const logx::CmdError* cmdErr) {
  st.Persisted.RC = 0;
  st.SetPercentCompleteLimitIfNoRC(100);
  if (!cmdErr) return;
  st.Persisted.RC = cmdErr->ReturnCode;
  std::string text = st.Persisted.Stderr.value_or("");
  if (cmdErr->ReturnCode > 0) text += " ERROR: " + cmdErr->Stderr;
  st.Persisted.Stderr = std::move(text);
}

// Closes a run after an operation (st.mu held; the caller writes): `owner`,
// when given, replaces the owner; return code 0 and percent 100, or return
// code 1 with " ERROR: <err>" appended to Stderr; ElapsedTime now.
template <class State>
void CloseAfterErrorLocked(State& st, const std::optional<std::string>& owner, const Error& err) {
  if (owner) st.Persisted.Owner = *owner;
  st.Persisted.RC = 0;
  st.SetPercentCompleteLimitIfNoRC(100);
  if (err) {
    st.Persisted.RC = 1;
    st.Persisted.Stderr = st.Persisted.Stderr.value_or("") + " ERROR: " + err.Message();
  }
  st.Persisted.ElapsedTime = global::GetTimestamp();
}

}  // namespace veltrane::job
