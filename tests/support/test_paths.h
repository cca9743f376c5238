// Where tests find the project, the program and the shared corpus.
#pragma once

#include <string>

#include <gtest/gtest.h>

std::string source_dir();
std::string corpus_dir();       // ../shared/corpus beside the project
bool corpus_available();
std::string program_path();     // the built program
std::string temp_dir();         // a fresh directory, removed at exit

// Skips the current test when the shared corpus is not beside the project.
#define REQUIRE_CORPUS()                                              \
  do {                                                                \
    if (!corpus_available()) GTEST_SKIP() << "shared corpus missing"; \
  } while (0)
