// Read-only tables shared across a process: codebooks and what is built
// from them and a mode are the same for every encoder and decoder of one
// database and mode, so each set is built once and held, reference-counted,
// for as long as an object uses it. Thread-safe: a set is looked up and, if
// missing, built under one lock, so a second user waits for the first one's
// build instead of making its own.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

namespace vqf {

// A read-only set held by an object: passes for a const T & wherever one
// is taken, so the stages that read it are unchanged.
template <typename T>
class SharedRef {
 public:
  operator const T &() const { return *tables_; }
  const T *operator->() const { return tables_.get(); }
  const T *get() const { return tables_.get(); }
  void Reset(std::shared_ptr<const T> tables = nullptr) { tables_ = std::move(tables); }

 private:
  std::shared_ptr<const T> tables_;
};

// The sets of one kind the process holds, by Key.
template <typename Key, typename T>
class SharedTableRegistry {
 public:
  // The set held for key, or the one build(keep) makes: a
  // std::shared_ptr<const T>, null when it cannot be made; it is held for
  // later users only when build leaves keep true (a set made from damaged
  // input is handed to its caller, which fails, and not to others).
  template <typename Build>
  std::shared_ptr<const T> Acquire(const Key &key, Build build) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = held_.find(key);
    if (found != held_.end())
      if (std::shared_ptr<const T> tables = found->second.lock()) return tables;
    bool keep = true;
    std::shared_ptr<const T> built = build(keep);
    if (built == nullptr || !keep) return built;
    for (auto it = held_.begin(); it != held_.end();) it = it->second.expired() ? held_.erase(it) : std::next(it);
    held_[key] = built;
    return built;
  }

  // The sets in use now.
  int Held() {
    std::lock_guard<std::mutex> guard(lock_);
    int count = 0;
    for (const auto &entry : held_) count += entry.second.expired() ? 0 : 1;
    return count;
  }

 private:
  std::mutex lock_;
  std::map<Key, std::weak_ptr<const T>> held_;
};

// A file as the key of the sets made from it: its path and, so that a file
// put in its place is read anew, its device, inode, size and change time.
using FileKey = std::tuple<std::string, dev_t, ino_t, off_t, int64_t>;

// False when the file cannot be examined (nothing is then shared from it).
inline bool FileKeyOf(const char *path, FileKey &key) {
  struct stat file;
  if (path == nullptr || ::stat(path, &file) != 0) return false;
  const int64_t changed = static_cast<int64_t>(file.st_ctim.tv_sec) * 1000000000 + file.st_ctim.tv_nsec;
  key = FileKey{path, file.st_dev, file.st_ino, file.st_size, changed};
  return true;
}

}  // namespace vqf
