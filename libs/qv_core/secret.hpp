#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv_core {

// Overwrites memory in a way the optimiser may not remove.
void wipe(void* data, std::size_t size) noexcept;

// A secret text (login secret, API key, token). Its memory is wiped when it is
// destroyed or reassigned, and it has no printing of any kind: there is no
// formatter or stream operator, so it cannot reach a log line or error text by
// accident. Read it with reveal() only where it must leave the process.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  explicit SecretString(std::string_view value) : value_(value) {}
  SecretString(const SecretString& other) : value_(other.value_) {}
  SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.clear(); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      clear();
      value_ = other.value_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      clear();
      value_ = std::move(other.value_);
      other.clear();
    }
    return *this;
  }
  ~SecretString() { clear(); }

  std::string_view reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }
  void clear() noexcept {
    wipe(value_.data(), value_.capacity());
    value_.clear();
  }
  friend bool operator==(const SecretString& a, const SecretString& b) { return a.value_ == b.value_; }

 private:
  std::string value_;
};

// Secret bytes (key material); wiped like SecretString.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> value) : value_(std::move(value)) {}
  SecretBytes(const std::uint8_t* data, std::size_t size) : value_(data, data + size) {}
  SecretBytes(const SecretBytes& other) : value_(other.value_) {}
  SecretBytes(SecretBytes&& other) noexcept : value_(std::move(other.value_)) { other.clear(); }
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      clear();
      value_ = other.value_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      value_ = std::move(other.value_);
      other.clear();
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  const std::vector<std::uint8_t>& reveal() const { return value_; }
  const std::uint8_t* data() const { return value_.data(); }
  std::size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }
  void clear() noexcept {
    wipe(value_.data(), value_.capacity());
    value_.clear();
  }
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.value_ == b.value_; }

 private:
  std::vector<std::uint8_t> value_;
};

}  // namespace qv_core
