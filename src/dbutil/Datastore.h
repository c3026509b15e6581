// The loader's data stores: byte sources the host engine reads through virtual calls, so each
// base class lists its virtual functions in the host's slot order and holds no data itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Slot order of the host's data store: 0/1 destructors, 2 write, 3 read, 4 close, 5 size,
// 6 is_asynchronous, 7 set_asynchronous_completion_callback, 8 state, 9 good.
class __attribute__((visibility("hidden"))) MOXAbstractDataStore {
 public:
  virtual ~MOXAbstractDataStore() = default;
  // Stores are read-only: logs a fatal error and ends the process.
  virtual size_t write(uint64_t position, const uint8_t* source, size_t count);
  // Copies up to `count` bytes at `position` into `destination`; returns the bytes delivered.
  virtual size_t read(uint64_t position, uint8_t* destination, size_t count) = 0;
  virtual bool close() = 0;
  // Total bytes in the store.
  virtual size_t size() const = 0;
  virtual bool is_asynchronous() const = 0;
  // Asynchronous completion is not offered: logs a fatal error and ends the process.
  virtual void set_asynchronous_completion_callback(void* callback);
  // Logs a fatal error and ends the process.
  virtual int state();
  virtual bool good() const = 0;
};

// A file opened read-only, served by position.
class __attribute__((visibility("hidden"))) MOXFileDataStore : public MOXAbstractDataStore {
 public:
  // A store on the regular file `path`, its size taken now; null when the file cannot be
  // opened or is not a regular file (a named pipe or device is refused without blocking), with
  // the failure code of Util::OpenRegularFile in `*error` if given.
  static std::unique_ptr<MOXFileDataStore> Open(const std::string& path, int* error = nullptr);
  ~MOXFileDataStore() override;
  MOXFileDataStore(const MOXFileDataStore&) = delete;
  MOXFileDataStore& operator=(const MOXFileDataStore&) = delete;

  // Bytes really read: fewer than `count` at the end of the file or on a read error.
  size_t read(uint64_t position, uint8_t* destination, size_t count) override;
  // Fatal: the host is not expected to close these stores.
  bool close() override;
  size_t size() const override { return size_; }
  bool is_asynchronous() const override { return false; }
  // Fatal: the host is not expected to ask.
  bool good() const override;

 private:
  MOXFileDataStore(int descriptor, uint64_t size) : descriptor_(descriptor), size_(size) {}

  int descriptor_ = -1;
  uint64_t size_ = 0;
};

// Bytes held in memory, moved in at construction.
class __attribute__((visibility("hidden"))) MOXStringDataStore : public MOXAbstractDataStore {
 public:
  explicit MOXStringDataStore(std::string&& bytes) : bytes_(std::move(bytes)) {}

  // min(count, size - position) bytes, 0 at or past the end.
  size_t read(uint64_t position, uint8_t* destination, size_t count) override;
  // Fatal: the host is not expected to close these stores.
  bool close() override;
  size_t size() const override { return bytes_.size(); }
  bool is_asynchronous() const override { return false; }
  bool good() const override { return true; }

 private:
  std::string bytes_;
};

namespace dsl {

// The base of the stores that registered custom assets hand to the host (same slot order).
class __attribute__((visibility("hidden"))) CustomDataStore {
 public:
  virtual ~CustomDataStore() = default;
  virtual size_t write(uint64_t position, const uint8_t* source, size_t count) = 0;
  virtual size_t read(uint64_t position, uint8_t* destination, size_t count) = 0;
  virtual bool close() = 0;
  virtual size_t size() const = 0;
  virtual bool is_asynchronous() const = 0;
  // No asynchronous completion to report: does nothing.
  virtual void set_asynchronous_completion_callback(void*) {}
  // Always 0.
  virtual int state() { return 0; }
  virtual bool good() const = 0;
};

}  // namespace dsl

namespace mox {

// Bytes held in memory, copied in at construction.
class __attribute__((visibility("hidden"))) StringDataStore : public dsl::CustomDataStore {
 public:
  explicit StringDataStore(const std::string& bytes) : bytes_(bytes) {}

  // Stores are read-only: ends the process.
  size_t write(uint64_t position, const uint8_t* source, size_t count) override;
  // min(count, size - position) bytes, 0 at or past the end.
  size_t read(uint64_t position, uint8_t* destination, size_t count) override;
  bool close() override { return true; }
  size_t size() const override { return bytes_.size(); }
  bool is_asynchronous() const override { return false; }
  bool good() const override { return true; }

 private:
  std::string bytes_;
};

}  // namespace mox
