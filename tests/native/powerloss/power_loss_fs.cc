// Copyright (c) corvane developers.

#include "powerloss/power_loss_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

namespace corvane::powerloss {

namespace {

// Passes RocksDB's file calls on to the default file system while recording in one shared State
// which bytes and names a power loss would undo. Opening a file for writing goes through
// OpenTracked and yields a TrackedFile that updates the file's record; syncing a TrackedDirectory
// forgets the names made in it. State::Step counts write operations and cuts the power at the
// armed number. RestorePower then works from the records: it truncates files, undoes names newest
// first and starts the records afresh. The mutex in State stays held across disk calls that change
// a record, so both change together.
rocksdb::IOStatus PowerLost(const std::string& path) {
  return rocksdb::IOStatus::IOError(path, "power lost (injected)");
}

// "db/LOG" gives "db" and a bare "LOG" gives ".". The result is compared as text with the path of
// a synced directory, so both sides must spell the directory alike.
std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// "db//" becomes "db", while "/" stays as it is because the loop stops at one character.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link counts as existing even when what it points
  // to is gone. A failure of any kind reads as absent.
  return lstat(path.c_str(), &st) == 0;
}

uint64_t SizeOnDisk(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The whole of a small regular file; false for a larger or absent one.
bool ReadSmallFile(const std::string& path, uint64_t limit, std::string* out) {
  struct stat st;
  // The order matters: st holds nothing usable unless lstat succeeded. The limit is inclusive, so
  // with kRestoredBytes a file of exactly 1048576 bytes is still read.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > limit) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The buffer iterators leave the stream's flags alone, so this mainly catches a file that could
  // not be opened: it has failbit set without eofbit and gives false. An empty file gives true and
  // an empty string.
  return static_cast<bool>(in) || in.eof();
}

// Call this straight after the failing system call, before anything else can overwrite errno.
rocksdb::IOStatus Errno(const std::string& path) {
  return rocksdb::IOStatus::IOError(path, std::strerror(errno));
}

}  // namespace

// Owned jointly by the file system and the handles it opened, so a handle that outlives the file
// system object still has a valid mutex and records.
struct PowerLossFileSystem::State {
  // Bytes written to a file (one inode: the names linked to it share it).
  struct File {
    uint64_t size = 0;
    // The first `synced` bytes survive a power loss. It never exceeds `size`: a sync raises it to
    // `size`, and truncation and reopening clamp it.
    uint64_t synced = 0;
  };
  // A name made in `directory` that no sync of it made durable yet.
  struct Name {
    enum Kind { kCreated, kRenamed, kLinked } kind;
    std::string directory;
    std::string path;
    std::string renamed_from;      // kRenamed
    // Stays false when the target was absent, not a regular file or above kRestoredBytes; undoing
    // the rename then leaves nothing under the target name.
    bool replaced = false;         // kRenamed over a file saved in `old`
    std::string old;
  };

  mutable std::mutex mutex;
  bool lost = false;
  uint64_t operations = 0;
  uint64_t kill_at = 0;  // operation number that loses power; 0: none
  // Keyed by the file's present name, so a rename must move the entry. A path without an entry is
  // taken as fully durable.
  std::map<std::string, std::shared_ptr<File>> files;
  // The order has to be kept, since RestorePower undoes the names from the back.
  std::vector<Name> names;  // in the order made

  // Counts one write operation; false when the power is, or now goes, out.
  // Call with the mutex held.
  bool Step() {
    if (lost) return false;
    // The operation that loses power is still counted; those after it return above and are not.
    // With kill_at 8, operations 6 and 7 succeed, number 8 fails and the count stays at 8.
    ++operations;
    if (kill_at != 0 && operations >= kill_at) lost = true;
    return !lost;
  }
  // Serves creations and links. RenameFile fills in its own Name because it also needs the source
  // path and the replaced content.
  void AddName(Name::Kind kind, const std::string& path) {
    Name name{kind, Parent(path), path, "", false, ""};
    names.push_back(std::move(name));
  }
};

namespace {

using State = PowerLossFileSystem::State;

// A writable handle that keeps its file's record up to date. It holds the record itself rather
// than looking it up by path, so it goes on tracking the same file after a rename or deletion
// changes the map.
class TrackedFile final : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  TrackedFile(std::unique_ptr<rocksdb::FSWritableFile> file, std::string path,
              std::shared_ptr<State::File> record, std::shared_ptr<State> state)
      : FSWritableFileOwnerWrapper(std::move(file)),
        path_(std::move(path)),
        record_(std::move(record)),
        state_(std::move(state)) {}

  rocksdb::IOStatus Append(const rocksdb::Slice& data,
                           const rocksdb::IOOptions& options,
                           rocksdb::IODebugContext* dbg) override {
    // The lock covers the count, the write and the size update, so a power loss on another thread
    // cannot fall between the bytes reaching the disk and their being recorded.
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->Step()) return PowerLost(path_);
    rocksdb::IOStatus s = target()->Append(data, options, dbg);
    if (s.ok()) record_->size += data.size();
    return s;
  }
  rocksdb::IOStatus Append(const rocksdb::Slice& data,
                           const rocksdb::IOOptions& options,
                           const rocksdb::DataVerificationInfo&,
                           rocksdb::IODebugContext* dbg) override {
    // The verification data is dropped here. Forwarding also leaves locking and counting to the
    // other overload; taking the mutex here as well would deadlock, as it is not recursive.
    return Append(data, options, dbg);
  }
  rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& data,
                                     uint64_t offset,
                                     const rocksdb::IOOptions& options,
                                     rocksdb::IODebugContext* dbg) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->Step()) return PowerLost(path_);
    rocksdb::IOStatus s = target()->PositionedAppend(data, offset, options, dbg);
    // A write inside the file must not shrink it: 10 bytes at offset 20 of a 100-byte file leave
    // the size at 100, while at offset 95 they make it 105.
    if (s.ok()) record_->size = std::max(record_->size, offset + data.size());
    return s;
  }
  rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& data,
                                     uint64_t offset,
                                     const rocksdb::IOOptions& options,
                                     const rocksdb::DataVerificationInfo&,
                                     rocksdb::IODebugContext* dbg) override {
    return PositionedAppend(data, offset, options, dbg);
  }
  rocksdb::IOStatus Truncate(uint64_t size, const rocksdb::IOOptions& options,
                             rocksdb::IODebugContext* dbg) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->Step()) return PowerLost(path_);
    rocksdb::IOStatus s = target()->Truncate(size, options, dbg);
    if (s.ok()) {
      record_->size = size;
      // Bytes cut off are no longer durable even if the file grows back. With 80 bytes synced,
      // truncating to 50 and appending 40 gives size 90 with only 50 synced.
      record_->synced = std::min(record_->synced, size);
    }
    return s;
  }
  rocksdb::IOStatus Flush(const rocksdb::IOOptions& options,
                          rocksdb::IODebugContext* dbg) override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Flush checks the power without calling Step, so it neither advances the operation count
      // nor triggers the kill point, and it leaves `synced` alone.
      if (state_->lost) return PowerLost(path_);
    }
    return target()->Flush(options, dbg);
  }
  // A sync only records that the bytes written so far are durable: the
  // disk itself is never asked, which keeps a cycle fast.
  rocksdb::IOStatus Sync(const rocksdb::IOOptions&,
                         rocksdb::IODebugContext*) override {
    return Synced();
  }
  rocksdb::IOStatus Fsync(const rocksdb::IOOptions&,
                          rocksdb::IODebugContext*) override {
    return Synced();
  }
  // Writes back part of the file without the promise of a sync.
  rocksdb::IOStatus RangeSync(uint64_t, uint64_t, const rocksdb::IOOptions&,
                              rocksdb::IODebugContext*) override {
    return rocksdb::IOStatus::OK();
  }
  rocksdb::IOStatus Close(const rocksdb::IOOptions& options,
                          rocksdb::IODebugContext* dbg) override {
    bool powered;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Close counts as an operation, so the kill point can fall on it. The result is kept because
      // the target's Close runs after the lock is dropped and in both cases.
      powered = state_->Step();
    }
    // The descriptor is released either way.
    rocksdb::IOStatus s = target()->Close(options, dbg);
    return powered ? s : PowerLost(path_);
  }

 private:
  rocksdb::IOStatus Synced() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->Step()) return PowerLost(path_);
    record_->synced = record_->size;
    return rocksdb::IOStatus::OK();
  }

  // The name at the time of opening, used only in error messages; a later rename does not update
  // it.
  const std::string path_;
  const std::shared_ptr<State::File> record_;
  const std::shared_ptr<State> state_;
};

// A directory handle whose syncs settle pending names. The wrapped directory is not asked to sync;
// only the shared records change.
class TrackedDirectory final : public rocksdb::FSDirectoryWrapper {
 public:
  TrackedDirectory(std::unique_ptr<rocksdb::FSDirectory> directory,
                   std::string path, std::shared_ptr<State> state)
      : FSDirectoryWrapper(std::move(directory)),
        path_(std::move(path)),
        state_(std::move(state)) {}

  rocksdb::IOStatus Fsync(const rocksdb::IOOptions&,
                          rocksdb::IODebugContext*) override {
    return Synced();
  }
  rocksdb::IOStatus FsyncWithDirOptions(
      const rocksdb::IOOptions&, rocksdb::IODebugContext*,
      const rocksdb::DirFsyncOptions&) override {
    return Synced();
  }

 private:
  // Every name made in the directory so far is durable.
  rocksdb::IOStatus Synced() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->Step()) return PowerLost(path_);
    std::vector<State::Name>& names = state_->names;
    for (size_t i = 0; i < names.size();) {
      // Only direct entries match: syncing "db" settles "db/a" but neither "db/sub/b" nor the name
      // "db" itself, which belongs to its parent. Erasing in place keeps the remaining names in
      // order.
      if (names[i].directory == path_) {
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    return rocksdb::IOStatus::OK();
  }

  const std::string path_;
  const std::shared_ptr<State> state_;
};

}  // namespace

PowerLossFileSystem::PowerLossFileSystem()
    : FileSystemWrapper(rocksdb::FileSystem::Default()),
      state_(std::make_shared<State>()) {}

void PowerLossFileSystem::LosePowerAfter(uint64_t operations) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Turns the relative number into an absolute one: after 5 operations, an argument of 3 arms
  // number 8. An argument of 1 makes the very next operation fail.
  state_->kill_at = operations == 0 ? 0 : state_->operations + operations;
}

void PowerLossFileSystem::LosePower() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->lost = true;
}

// An armed kill point does not show here until the operation it names has been attempted.
bool PowerLossFileSystem::power_lost() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->lost;
}

uint64_t PowerLossFileSystem::operations() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->operations;
}

rocksdb::IOStatus PowerLossFileSystem::RestorePower() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Keeps the first error only; the remaining files and names are still worked through.
  rocksdb::IOStatus s;
  // Cut files back before undoing names, because the map holds their present names, which the
  // second loop changes. A file of 100 bytes with 60 synced is cut to 60.
  for (const auto& [path, file] : state_->files) {
    if (file->synced < file->size && Exists(path) &&
        truncate(path.c_str(), static_cast<off_t>(file->synced)) != 0 && s.ok()) {
      s = Errno(path);
    }
  }
  std::error_code ignored;
  // Newest first, so each step finds the names as they were just after it was made. For "a.tmp"
  // created and then renamed to "a", the rename is undone first and the creation then removes
  // "a.tmp"; in the other order "a.tmp" would be left behind.
  for (auto it = state_->names.rbegin(); it != state_->names.rend(); ++it) {
    switch (it->kind) {
      case State::Name::kCreated:
      case State::Name::kLinked:
        // A created directory goes with all its contents. A path already gone is no error, and
        // removing a linked name leaves the file's other names in place.
        std::filesystem::remove_all(it->path, ignored);
        break;
      case State::Name::kRenamed:
        if (Exists(it->path) && rename(it->path.c_str(), it->renamed_from.c_str()) != 0 &&
            s.ok()) {
          s = Errno(it->path);
        }
        if (it->replaced) {
          // Must follow the rename back: by then the newer file has left this path, so truncating
          // here does not wipe it.
          std::ofstream out(it->path, std::ios::binary | std::ios::trunc);
          out << it->old;
          if (!out && s.ok()) s = rocksdb::IOStatus::IOError(it->path, "cannot restore");
        }
        break;
    }
  }
  // What is now on disk becomes the durable starting point, since a file without a record counts
  // as fully synced when next opened. Handles still open would keep updating records no longer in
  // the map.
  state_->files.clear();
  state_->names.clear();
  state_->lost = false;
  state_->kill_at = 0;
  state_->operations = 0;
  return s;
}

template <typename Open>
rocksdb::IOStatus PowerLossFileSystem::OpenTracked(
    const std::string& path, Open open,
    std::unique_ptr<rocksdb::FSWritableFile>* result) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->Step()) return PowerLost(path);
  // Has to be asked before `open`, which creates the file. Overwriting an existing name records no
  // creation, so after a power loss that name remains, cut to its synced bytes.
  const bool existed = Exists(path);
  std::unique_ptr<rocksdb::FSWritableFile> file;
  rocksdb::IOStatus s = open(&file);
  if (!s.ok()) return s;
  if (!existed) state_->AddName(State::Name::kCreated, path);
  // Looked up after `open`, since NewWritableFile's callback erases the entry. Reopening keeps it:
  // a file with 60 of 100 bytes synced still has 60, whereas an untracked file of 100 bytes starts
  // with all 100 durable.
  std::shared_ptr<State::File>& record = state_->files[path];
  const uint64_t size = SizeOnDisk(path);
  if (record == nullptr) {
    // A file this file system did not write is durable as it stands.
    record = std::make_shared<State::File>();
    record->synced = size;
  }
  record->size = size;
  record->synced = std::min(record->synced, size);
  *result = std::make_unique<TrackedFile>(std::move(file), path, record, state_);
  return s;
}

rocksdb::IOStatus PowerLossFileSystem::NewWritableFile(
    const std::string& path, const rocksdb::FileOptions& options,
    std::unique_ptr<rocksdb::FSWritableFile>* result,
    rocksdb::IODebugContext* dbg) {
  return OpenTracked(
      path,
      [&](std::unique_ptr<rocksdb::FSWritableFile>* file) {
        // A new file replaces the old one's bytes: none of them is durable.
        state_->files.erase(path);
        return target()->NewWritableFile(path, options, file, dbg);
      },
      result);
}

rocksdb::IOStatus PowerLossFileSystem::ReopenWritableFile(
    const std::string& path, const rocksdb::FileOptions& options,
    std::unique_ptr<rocksdb::FSWritableFile>* result,
    rocksdb::IODebugContext* dbg) {
  return OpenTracked(
      path,
      [&](std::unique_ptr<rocksdb::FSWritableFile>* file) {
        return target()->ReopenWritableFile(path, options, file, dbg);
      },
      result);
}

// Refused because forwarding to the target would hand out a handle whose writes bypass State.
rocksdb::IOStatus PowerLossFileSystem::ReuseWritableFile(
    const std::string& path, const std::string&, const rocksdb::FileOptions&,
    std::unique_ptr<rocksdb::FSWritableFile>*, rocksdb::IODebugContext*) {
  // Log recycling is off in corvane's options.
  return rocksdb::IOStatus::NotSupported(path, "ReuseWritableFile");
}

rocksdb::IOStatus PowerLossFileSystem::NewDirectory(
    const std::string& path, const rocksdb::IOOptions& options,
    std::unique_ptr<rocksdb::FSDirectory>* result,
    rocksdb::IODebugContext* dbg) {
  // Opening a directory changes nothing on disk, so it is not counted and still works without
  // power; syncing the handle is what fails.
  std::unique_ptr<rocksdb::FSDirectory> directory;
  rocksdb::IOStatus s = target()->NewDirectory(path, options, &directory, dbg);
  if (s.ok()) {
    *result = std::make_unique<TrackedDirectory>(
        std::move(directory), WithoutTrailingSlash(path), state_);
  }
  return s;
}

rocksdb::IOStatus PowerLossFileSystem::CreateDir(
    const std::string& path, const rocksdb::IOOptions& options,
    rocksdb::IODebugContext* dbg) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->Step()) return PowerLost(path);
  rocksdb::IOStatus s = target()->CreateDir(path, options, dbg);
  // The slash has to go before the parent is taken: for "db/sub/" the directory recorded must be
  // "db", not "db/sub".
  if (s.ok()) state_->AddName(State::Name::kCreated, WithoutTrailingSlash(path));
  return s;
}

rocksdb::IOStatus PowerLossFileSystem::CreateDirIfMissing(
    const std::string& path, const rocksdb::IOOptions& options,
    rocksdb::IODebugContext* dbg) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->Step()) return PowerLost(path);
  // Without this check a directory that was already there would be recorded as new, and
  // RestorePower would delete it with its contents.
  const bool existed = Exists(path);
  rocksdb::IOStatus s = target()->CreateDirIfMissing(path, options, dbg);
  if (s.ok() && !existed) {
    state_->AddName(State::Name::kCreated, WithoutTrailingSlash(path));
  }
  return s;
}

rocksdb::IOStatus PowerLossFileSystem::DeleteDir(
    const std::string& path, const rocksdb::IOOptions& options,
    rocksdb::IODebugContext* dbg) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->Step()) return PowerLost(path);
  return target()->DeleteDir(path, options, dbg);
}

rocksdb::IOStatus PowerLossFileSystem::DeleteFile(
    const std::string& path, const rocksdb::IOOptions& options,
    rocksdb::IODebugContext* dbg) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->Step()) return PowerLost(path);
  rocksdb::IOStatus s = target()->DeleteFile(path, options, dbg);
  // Only this name's entry goes; other names linked to the file keep the shared record. A pending
  // creation may stay in `names`, as undoing it finds nothing to remove.
  if (s.ok()) state_->files.erase(path);
  return s;
}

rocksdb::IOStatus PowerLossFileSystem::RenameFile(
    const std::string& src, const std::string& target,
    const rocksdb::IOOptions& options, rocksdb::IODebugContext* dbg) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->Step()) return PowerLost(target);
  // The name is pending in the target's directory, so syncing that directory alone makes the
  // rename durable, even when the source lay elsewhere.
  State::Name name{State::Name::kRenamed, Parent(target), target, src, false, ""};
  // The old content must be read now, as the rename destroys it.
  name.replaced = ReadSmallFile(target, kRestoredBytes, &name.old);
  // Uses the member `target_` because the parameter `target` hides the accessor of that name.
  rocksdb::IOStatus s = target_->RenameFile(src, target, options, dbg);
  if (!s.ok()) return s;
  state_->names.push_back(std::move(name));
  auto it = state_->files.find(src);
  if (it != state_->files.end()) {
    state_->files[target] = it->second;
    state_->files.erase(it);
  } else {
    // The source has no record, so it is durable as it stands; the target's entry described the
    // replaced file and must not be applied to the new one.
    state_->files.erase(target);
  }
  return s;
}

rocksdb::IOStatus PowerLossFileSystem::LinkFile(
    const std::string& src, const std::string& target,
    const rocksdb::IOOptions& options, rocksdb::IODebugContext* dbg) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->Step()) return PowerLost(target);
  rocksdb::IOStatus s = target_->LinkFile(src, target, options, dbg);
  if (!s.ok()) return s;
  state_->AddName(State::Name::kLinked, target);
  auto it = state_->files.find(src);
  // Both names share one record, so a sync through either covers both. RestorePower may then cut
  // the file twice to the same length, which does no harm.
  if (it != state_->files.end()) state_->files[target] = it->second;
  return s;
}

rocksdb::IOStatus PowerLossFileSystem::Truncate(
    const std::string& path, size_t size, const rocksdb::IOOptions& options,
    rocksdb::IODebugContext* dbg) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->Step()) return PowerLost(path);
  rocksdb::IOStatus s = target()->Truncate(path, size, options, dbg);
  auto it = state_->files.find(path);
  // An untracked file gets no record here. For a tracked one the same clamping applies as in
  // TrackedFile::Truncate.
  if (s.ok() && it != state_->files.end()) {
    it->second->size = size;
    it->second->synced = std::min<uint64_t>(it->second->synced, size);
  }
  return s;
}

}  // namespace corvane::powerloss
