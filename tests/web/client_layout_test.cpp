// The modern client's layout file names parameters by id: every id in it must
// be one the parameter tree holds, or the page shows a placeholder or hides it.

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "params/param.h"
#include "web/support/web_tree.h"

namespace {

using nlohmann::json;

json readLayout() {
    std::ifstream file(std::string(QX_TESTS_DIR) + "/../web/client/src/modern/static/layout.json");
    return json::parse(file);
}

// Every value of a key that names a parameter, anywhere in the file.
void collectIds(const json& node, std::set<std::int32_t>& ids) {
    static const std::set<std::string> idKeys = {"top",         "page",         "section",      "menu",
                                                 "widget",      "togglePage",   "listGroup",    "controlGroup",
                                                 "addWidget",   "deleteWidget", "onLoadTrigger", "onWidget",
                                                 "diffWidget",  "hearWidget",   "title"};
    if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            if (idKeys.count(key) != 0 && value.is_number_integer()) ids.insert(value.get<std::int32_t>());
            collectIds(value, ids);
        }
    } else if (node.is_array()) {
        for (const auto& value : node) collectIds(value, ids);
    }
}

TEST(ClientLayout, EveryIdIsAParameterOfTheTree) {
    const json layout = readLayout();
    std::set<std::int32_t> ids;
    collectIds(layout, ids);
    ASSERT_GT(ids.size(), 80u);
    webtest::WebTree tree;
    for (const std::int32_t id : ids) EXPECT_NE(tree.model->find(id), nullptr) << "id " << id;
}

TEST(ClientLayout, FourPagesUnderTheirPathsWithTheSameMeterBar) {
    const json layout = readLayout();
    EXPECT_EQ(layout["top"], 11030);
    std::vector<std::pair<int, std::string>> pages;
    for (const auto& page : layout["pages"]) {
        pages.emplace_back(page["page"].get<int>(), page["url"].get<std::string>());
        std::vector<int> meters;
        for (const auto& menu : page["meterBar"]["meterBarWidgets"]) meters.push_back(menu["menu"]);
        EXPECT_EQ(meters, (std::vector<int>{11797, 13232, 10264}));
    }
    EXPECT_EQ(pages, (std::vector<std::pair<int, std::string>>{
                         {11797, "/stream"}, {10191, "/soundcards"}, {11792, "/security"}, {11796, "/gps"}}));
}

}  // namespace
