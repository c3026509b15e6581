// dsl::DataStore: the engine's byte source behind an archive. The engine only calls through
// the virtual table, so any object with these slots in this order can serve it bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dsl {

class DataStore {
 public:
  // Slots 0 and 1: the complete and the deleting destructor.
  virtual ~DataStore() = default;
  // Slot 2: stores `count` bytes at `position`; the count stored.
  virtual std::size_t write(std::uint64_t position, const std::uint8_t* source,
                            std::size_t count) = 0;
  // Slot 3: up to `count` bytes at `position` into `destination`; the count delivered.
  virtual std::size_t read(std::uint64_t position, std::uint8_t* destination,
                           std::size_t count) = 0;
  // Slot 4.
  virtual bool close() = 0;
  // Slot 5: the store's total size in bytes.
  virtual std::size_t size() const = 0;
  // Slot 6: whether reads complete later, through the callback of slot 7.
  virtual bool is_asynchronous() const = 0;
  // Slot 7.
  virtual void set_asynchronous_completion_callback(void* callback) = 0;
  // Slot 8.
  virtual int state() = 0;
  // Slot 9.
  virtual bool good() const = 0;
};

}  // namespace dsl
