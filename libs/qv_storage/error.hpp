#pragma once

// The failure of opening and migrating the database. It never crosses into
// the services: start-up reports it and ends the process.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "qv_storage/sqlite.hpp"

namespace qv_storage {

class StorageError {
 public:
  enum class Kind : std::uint8_t { Open, Migration, TooNew };

  // path: the database path in its display form (invalid UTF-8 replaced).
  static StorageError open(std::string path, sqlite::Error source) {
    return StorageError(Kind::Open, std::move(path), 0, std::move(source));
  }
  static StorageError migration(std::uint32_t version, sqlite::Error source) {
    return StorageError(Kind::Migration, {}, version, std::move(source));
  }

  // The file's schema is newer than every migration this build knows: it was
  // written by a newer agent, and this one must not touch it.
  static StorageError too_new(std::uint32_t found, std::uint32_t known) {
    return StorageError(Kind::TooNew, {}, found,
                        sqlite::Error{0, fmt::format("this agent knows schema versions up to {}", known)});
  }
  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  std::uint32_t version() const { return version_; }
  // The database error behind this one: its cause.
  const sqlite::Error& source() const { return source_; }

  // "failed to open database at {path}: {source}" / "migration {version} failed: {source}" /
  // "the database's schema version {version} is newer than this agent supports: {source}; ..."
  std::string display() const;
  // Open { path: "...", source: Error { ... } } / Migration { version: 2, source: ... }
  std::string debug() const;

 private:
  StorageError(Kind kind, std::string path, std::uint32_t version, sqlite::Error source)
      : kind_(kind), path_(std::move(path)), version_(version), source_(std::move(source)) {}

  Kind kind_;
  std::string path_;
  std::uint32_t version_;
  sqlite::Error source_;
};

}  // namespace qv_storage

template <>
struct fmt::formatter<qv_storage::StorageError> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const qv_storage::StorageError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
