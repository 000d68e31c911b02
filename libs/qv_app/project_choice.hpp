#pragma once

// The project, and optionally the task, the user chose to file work under.
// Kept in memory only: an agent restart or a sign-out forgets it. The Odoo
// transport reads it (through the port) for events that name no project of
// their own; the work service sets it, clears it and asks for it before a
// timer starts. Without an Odoo backend there is none to keep, and nothing
// makes one.

#include <optional>
#include <shared_mutex>

#include "qv_core/ports.hpp"
#include "qv_core/records.hpp"

namespace qv_app::project_choice {

class ProjectChoice final : public qv_core::ports::ActiveProjectSource {
 public:
  // Nothing chosen.
  ProjectChoice() = default;
  ProjectChoice(const ProjectChoice&) = delete;
  ProjectChoice& operator=(const ProjectChoice&) = delete;

  // Any thread; the lock is held only to copy or replace the choice.
  std::optional<qv_core::records::ActiveProject> active_project() const override;
  // Empty clears the choice.
  void choose(std::optional<qv_core::records::ActiveProject> project);

 private:
  mutable std::shared_mutex mu_;
  std::optional<qv_core::records::ActiveProject> chosen_;  // guarded by mu_
};

}  // namespace qv_app::project_choice
