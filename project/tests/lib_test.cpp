#include "project/lib.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Lib, EqualPathsCompareComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"a/b.wav", "a//b.wav", true},  {"a/b.wav", "a/./b.wav", true}, {"a/b.wav", "a/b.wav/", true},
      {"./b.wav", "b.wav", false},    {"/a/b", "a/b", false},         {"a/../b", "b", false},
      {"A/b", "a/b", false},          {"//x", "/x", true},            {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(project::equal_paths(c.a, c.b), c.equal);
  }
}

}  // namespace
