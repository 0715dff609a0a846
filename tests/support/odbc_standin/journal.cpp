#include "journal.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace standin {
namespace {

constexpr int kLogCount = 6;

// Worker threads of a parallel run write here at the same time.
struct Journal {
  std::mutex mutex;
  std::array<std::vector<std::string>, kLogCount> logs;
};

Journal& journal() {
  static Journal instance;
  return instance;
}

std::array<std::atomic<long long>, 4> live_counts{};  // indexed by HandleKind
std::atomic<long long> refused_attribute{0};

bool valid_log(int log) { return log >= 0 && log < kLogCount; }

}  // namespace

void record(Log log, std::string entry) {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  j.logs[static_cast<int>(log)].push_back(std::move(entry));
}

std::atomic<long long>& live_handles(HandleKind kind) {
  return live_counts[static_cast<int>(kind)];
}

long long refused_connect_attribute() { return refused_attribute.load(); }

}  // namespace standin

// Number of entries in a log; -1 for an unknown log.
STANDIN_EXPORT long long standin_log_size(int log) {
  if (!standin::valid_log(log)) return -1;
  standin::Journal& j = standin::journal();
  std::lock_guard lock(j.mutex);
  return static_cast<long long>(j.logs[log].size());
}

// Copies entry `index` of a log into `buffer` (NUL-terminated, cut to fit) and
// returns its full length, or -1 when there is no such entry.
STANDIN_EXPORT long long standin_log_entry(int log, long long index, char* buffer,
                                           long long buffer_length) {
  if (!standin::valid_log(log)) return -1;
  standin::Journal& j = standin::journal();
  std::lock_guard lock(j.mutex);
  const auto& entries = j.logs[log];
  if (index < 0 || index >= static_cast<long long>(entries.size())) return -1;
  const std::string& entry = entries[index];
  if (buffer && buffer_length > 0) {
    size_t n = std::min(entry.size(), static_cast<size_t>(buffer_length - 1));
    std::memcpy(buffer, entry.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<long long>(entry.size());
}

// Empties every log; the live-handle counts stay, since they describe handles
// that really exist.
STANDIN_EXPORT void standin_reset_logs() {
  standin::Journal& j = standin::journal();
  std::lock_guard lock(j.mutex);
  for (auto& entries : j.logs) entries.clear();
}

// Live handles of one kind (1 env, 2 dbc, 3 stmt), or of all kinds for 0.
STANDIN_EXPORT long long standin_live_handles(int kind) {
  if (kind == 0) {
    long long total = 0;
    for (int k = 1; k <= 3; ++k) total += standin::live_counts[k].load();
    return total;
  }
  if (kind < 1 || kind > 3) return -1;
  return standin::live_counts[kind].load();
}

// Makes SQLSetConnectAttr refuse one attribute on every connection (0: none).
STANDIN_EXPORT void standin_refuse_connect_attribute(long long attribute) {
  standin::refused_attribute.store(attribute);
}
