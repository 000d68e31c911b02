/*
 * Renders a StorageError in two forms. display builds the one-line message for a person: the path
 * for Open, the version for Migration and TooNew, then the cause's message. debug builds a
 * struct-like form with the path quoted and the cause's own debug text nested.
 */
#include "qv_storage/error.hpp"

#include "qv_core/error.hpp"

namespace qv_storage {

std::string StorageError::display() const {
  switch (kind_) {
    case Kind::Open:
      return fmt::format("failed to open database at {}: {}", path_, source_.message);
    case Kind::Migration:
      return fmt::format("migration {} failed: {}", version_, source_.message);
    case Kind::TooNew:
      return fmt::format(
          "the database's schema version {} is newer than this agent supports: {}; it was written by a newer "
          "quelvara-agentd, so the file is left as it is -- install that version again",
          version_, source_.message);
  }
  // Reached only when kind_ holds none of the three enumerators; the result is then an empty
  // string.
  return {};
}

std::string StorageError::debug() const {
  switch (kind_) {
    case Kind::Open:
      return fmt::format("Open {{ path: {}, source: {} }}", qv_core::debug_quoted(path_), source_.debug());
    case Kind::Migration:
      return fmt::format("Migration {{ version: {}, source: {} }}", version_, source_.debug());
    case Kind::TooNew:
      return fmt::format("TooNew {{ version: {}, source: {} }}", version_, source_.debug());
  }
  return {};
}

}  // namespace qv_storage
