#include "qv_app/project_choice.hpp"

#include <mutex>
#include <utility>

namespace qv_app::project_choice {

std::optional<qv_core::records::ActiveProject> ProjectChoice::active_project() const {
  std::shared_lock lock(mu_);
  return chosen_;
}

void ProjectChoice::choose(std::optional<qv_core::records::ActiveProject> project) {
  std::unique_lock lock(mu_);
  chosen_ = std::move(project);
}

}  // namespace qv_app::project_choice
