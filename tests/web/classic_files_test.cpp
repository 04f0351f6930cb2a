#include <gtest/gtest.h>

#include <string>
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

// The about pages name every library the program links or serves, each with
// its licence and its notice, taken by the build from the installed packages.
TEST(ClassicFiles, AboutPagesCarryTheNoticeOfEveryLibrary) {
    const EmbeddedFile* decoder = findFile(classicFiles(), "AboutQuendrixDecoder.html");
    const EmbeddedFile* encoder = findFile(classicFiles(), "AboutQuendrixEncoder.html");
    ASSERT_NE(decoder, nullptr);
    ASSERT_NE(encoder, nullptr);
    const std::string_view page = text(*decoder);
    EXPECT_NE(page.find("<title>About Korvan Quendrix Decoder</title>"), std::string_view::npos);
    EXPECT_NE(page.find("<h1>Korvan Quendrix Decoder</h1>"), std::string_view::npos);
    EXPECT_NE(page.find("Copyright &copy; Korvan. All rights reserved."), std::string_view::npos);
    EXPECT_NE(text(*encoder).find("<title>About Korvan Quendrix Encoder</title>"), std::string_view::npos);
    EXPECT_NE(text(*encoder).find("<h1>Korvan Quendrix Encoder</h1>"), std::string_view::npos);

    struct Library {
        const char* heading;  // the section's heading starts with it
        const char* licence;
        const char* notice;  // a line of the notice, as the page writes it
    };
    const Library libraries[] = {
        {"FFTW", "(GPL-2+)", "Matteo Frigo"},
        {"PortAudio", "MIT License", "Copyright (c) 1999-2009 Ross Bencina"},
        {"libsodium", "ISC License", "Frank Denis"},
        {"Crypto++", "Boost Software License 1.0", "Wei Dai"},
        {"Boost", "(BSL-1.0)", "Boost Software License - Version 1.0 - August 17th, 2003"},
        {"{fmt}", "(Expat with embedded exception)", "Victor Zverovich"},
        {"nlohmann-json", "(Expat)", "Niels Lohmann"},
        {"libsndfile", "(LGPL-2.1+)", "Erik de Castro Lopo"},
        {"JACK", "(LGPL-2.1+)", "Paul Davis"},
        {"ALSA", "(LGPL-2.1+)", "GNU Lesser General Public License"},
        {"Vue.js 2.6.11", "MIT License", "Yuxi (Evan) You"},
        {"Bootstrap 4.5.2", "MIT License", "Twitter, Inc."},
        {"jQuery 1.8.3", "MIT License", "Copyright 2012 jQuery Foundation and other contributors"},
        {"Font Awesome Free (icon font) 5.15.1", "OFL-1.1", "SIL OFL 1.1 License"},
    };
    for (const Library& library : libraries) {
        SCOPED_TRACE(library.heading);
        const std::size_t heading = page.find(std::string("\">") + library.heading);
        ASSERT_NE(heading, std::string_view::npos);
        const std::size_t next = page.find("<h3", heading);
        const std::string_view section = page.substr(heading, next == std::string_view::npos ? next : next - heading);
        const std::size_t licence = section.find("<p>Licence: ");
        ASSERT_NE(licence, std::string_view::npos);
        const std::string_view licenceLine = section.substr(licence, section.find("<br>", licence) - licence);
        EXPECT_NE(licenceLine.find(library.licence), std::string_view::npos) << licenceLine;
        EXPECT_NE(section.find(library.notice), std::string_view::npos) << section.substr(0, 300);
    }
    // The full texts the Debian notices refer to come with them.
    EXPECT_NE(page.find("GNU GENERAL PUBLIC LICENSE\n                       Version 2, June 1991"), std::string_view::npos);
    EXPECT_NE(page.find("GNU LESSER GENERAL PUBLIC LICENSE\n                       Version 2.1, February 1999"),
              std::string_view::npos);
}

}  // namespace
