// A test's own data tree: the installed tool, under the simulated platform, sees the copy a test
// altered, while every other process keeps seeing the shared installed tree.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/install_paths.h"
#include "tests/support/run_tool.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DataTree, AlteredCopyIsWhatTheCommandSeesInPlaceOfTheInstalledTree) {
  qit::e2e::TempDir dir;
  const fs::path tree = qit::e2e::copy_data_tree(dir.path());
  const fs::path reference = "inference_difference/QV100/reference_output.bin";
  // Removing a file that doesn't exist is no error, so without this check a renamed reference file
  // would let the test pass while proving nothing.
  ASSERT_TRUE(fs::exists(tree / reference));
  fs::remove(tree / reference);
  qit::e2e::write_file(tree / "performance/QV100/basic_model.qnf", "not a network");

  // The script names the installed paths, not those of the copy, so altered content in its output
  // can only come from the copy being shown in their place.
  const std::string script = "ls " + BASE_DIR + "/inference_difference/QV100; cat " + BASE_DIR +
                             "/performance/QV100/basic_model.qnf";
  const auto outcome = qit::e2e::run_command(
      {qit::e2e::quarvelsim_path(), "--data-tree", tree.string(), "--", "sh", "-c", script},
      dir.path());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Proves that the listing worked, which gives the absence checked next its meaning.
  EXPECT_THAT(outcome.out, HasSubstr("input.bin"));
  EXPECT_THAT(outcome.out, Not(HasSubstr("reference_output.bin")));
  EXPECT_THAT(outcome.out, HasSubstr("not a network"));
  // This process runs outside the simulated platform, so the same path shows it the installed
  // tree.
  EXPECT_TRUE(fs::exists(fs::path(BASE_DIR) / reference)) << "the shared tree is untouched";
}

TEST(DataTree, ToolRunsOnItsOwnTreeThroughTheUsualHelper) {
  qit::e2e::TempDir dir;
  const fs::path tree = qit::e2e::copy_data_tree(dir.path());
  const auto outcome = qit::e2e::run_tool_on_platform(dir.path(), "", {"-v"}, 100, tree);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // A tree that doesn't exist must end in an error; falling back to the installed tree would hide
  // a mistyped path.
  const auto missing =
      qit::e2e::run_tool_on_platform(dir.path(), "", {"-v"}, 100, dir.path() / "absent");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("cannot use the data tree"));
}

}  // namespace
