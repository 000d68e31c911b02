#include "qv_app/project_choice.hpp"

#include <gtest/gtest.h>

namespace qv_app::project_choice {
namespace {

using qv_core::records::ActiveProject;

TEST(ProjectChoice, HoldsTheLastChoiceUntilCleared) {
  ProjectChoice choice;
  EXPECT_FALSE(choice.active_project());
  choice.choose(ActiveProject{12, std::nullopt});
  ASSERT_TRUE(choice.active_project());
  std::string json;
  qv_core::records::write_json(json, *choice.active_project());
  EXPECT_EQ(json, R"({"project_id":12,"task_id":null})");
  choice.choose(ActiveProject{3, 9});
  EXPECT_EQ(choice.active_project(), (ActiveProject{3, 9}));
  choice.choose(std::nullopt);
  EXPECT_FALSE(choice.active_project());
}

}  // namespace
}  // namespace qv_app::project_choice
