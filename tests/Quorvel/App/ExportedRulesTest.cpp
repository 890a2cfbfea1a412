// Rules files: exporting all or some rules and importing them again, in place of the rules or
// after them, all or nothing.

#include "CoreTestSupport.h"

#include "Quorvel/App/ExportedRules.h"
#include "tests/Support/TestFiles.h"

#include <fstream>

using namespace Quorvel;
using json = nlohmann::json;
using Item = UserRuleContainer::Item;

namespace {

using CoreTesting::namesOf;

class ExportedRulesTest : public CoreTesting::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        container = &core->userRuleContainer();
    }

    std::filesystem::path path(const char* name) const { return folder.filePath(QString::fromUtf8(name)).toStdString(); }

    UserRuleContainer* container = nullptr;
};

TEST_F(ExportedRulesTest, ExportedRulesComeBackWithoutTheirFlows) {
    auto blocking = std::make_shared<Item>("Block", UserFlowRuleFilter::all(),
                                           TypedUserFlowRuleContent::blocking(BlockingRule::Content(
                                               BlockingRule::Content::BlockingBehaviour::status503)));
    blocking->setFlowIds({7, 8});
    auto anticache = std::make_shared<Item>("No cache", UserFlowRuleFilter::all(),
                                            TypedUserFlowRuleContent::anticache(AnticacheRule::Content(true, true, false, false)));
    anticache->setIsEnabled(false);
    container->setChildren({blocking, anticache});

    ExportedRules::exportRules({}, path("none.json"));
    EXPECT_EQ(json::parse(TolvanTest::readFile(path("none.json"))), json({{"version", "1.0"}, {"rules", json::array()}}));

    ExportedRules::exportRules(container->children(), path("rules.json"));
    const json written = json::parse(TolvanTest::readFile(path("rules.json")));
    EXPECT_EQ(written["version"], "1.0");
    ASSERT_EQ(written["rules"].size(), 2u);
    EXPECT_EQ(written["rules"][0]["flowIds"], json::array()) << "flow ids belong to one run";
    EXPECT_EQ(written["rules"][1]["isEnabled"], false);

    // The selection alone, in the order given, over a file of the user's, which keeps its mode.
    TolvanTest::writeFile(path("one.json"), "old");
    std::filesystem::permissions(path("one.json"), std::filesystem::perms(0644));
    ExportedRules::exportRules({anticache}, path("one.json"));
    EXPECT_EQ(json::parse(TolvanTest::readFile(path("one.json")))["rules"].size(), 1u);
    EXPECT_EQ(TolvanTest::permissionsOf(path("one.json")), 0644u);

    ExportedRules::importRules(*container, path("rules.json"), true);
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"Block", "No cache", "Block", "No cache"}));
    const auto& imported = container->children()[2];
    EXPECT_NE(imported, blocking);
    EXPECT_TRUE(imported->flowIds().empty());
    EXPECT_EQ(imported->typedRuleContent(), blocking->typedRuleContent());
    EXPECT_FALSE(container->children()[3]->isEnabled());
    EXPECT_EQ(imported->container(), container);

    ExportedRules::importRules(*container, path("one.json"), false);
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"No cache"}));
    EXPECT_EQ(blocking->container(), nullptr);
}

TEST_F(ExportedRulesTest, AnyVersionReadsButOneBrokenRecordImportsNothing) {
    auto existing = std::make_shared<Item>("Existing", UserFlowRuleFilter::all(),
                                           TypedUserFlowRuleContent::blocking(BlockingRule::Content()));
    container->setChildren({existing});
    const json rule = {{"name", "From a file"},
                       {"isEnabled", true},
                       {"filter", {{"type", "all"}}},
                       {"flowIds", json::array({3})},
                       {"ruleContent", {{"type", "blocking"}, {"content", {{"blockingBehaviour", "abort"}}}}}};

    std::ofstream(path("later.json")) << json({{"version", "7.0"}, {"rules", json::array({rule})}}).dump();
    ExportedRules::importRules(*container, path("later.json"), true);
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"Existing", "From a file"}));
    EXPECT_TRUE(container->children()[1]->flowIds().empty());

    json broken = rule;
    broken["ruleContent"]["type"] = "teleport";
    std::ofstream(path("broken.json")) << json({{"rules", json::array({rule, broken})}}).dump();
    EXPECT_THROW(ExportedRules::importRules(*container, path("broken.json"), false), DecodingError);
    std::ofstream(path("norules.json")) << R"({"version":"1.0"})";
    EXPECT_THROW(ExportedRules::importRules(*container, path("norules.json"), false), DecodingError);
    EXPECT_THROW(ExportedRules::importRules(*container, path("missing.json"), false), std::system_error);
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"Existing", "From a file"}));
}

} // namespace
