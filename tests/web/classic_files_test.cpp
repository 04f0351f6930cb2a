#include <gtest/gtest.h>

#include <string_view>

#include "web/embedded_files.h"

namespace {

using namespace web;

std::string_view text(const EmbeddedFile& file) {
    return {reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()};
}

// The library comes from the npm build, minified, with its licence comment kept.
TEST(ClassicFiles, CarryTheMinifiedJqueryThatThePagesLoad) {
    const EmbeddedFile* jquery = findFile(classicFiles(), "jquery-1.8.3.min.js");
    ASSERT_NE(jquery, nullptr);
    EXPECT_TRUE(text(*jquery).starts_with("/*!\n * jQuery JavaScript Library v1.8.3\n"));
    EXPECT_NE(text(*jquery).find("jquery:\"1.8.3\""), std::string_view::npos);
    // The browser build as published is 267,739 bytes; minified it is about a third.
    EXPECT_LT(jquery->bytes.size(), 120000u);
    EXPECT_GT(jquery->bytes.size(), 80000u);
}

}  // namespace
