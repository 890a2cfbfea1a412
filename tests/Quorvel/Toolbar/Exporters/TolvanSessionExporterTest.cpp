// The session exporter: a document of the exported flows and nothing else.

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Session/SessionJSONCoding.h"
#include "Quorvel/Toolbar/Exporters/TolvanSessionExporter.h"
#include "tests/Quorvel/CodeGenerators/CodeGeneratorTestSupport.h"
#include "tests/Support/TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <fstream>

using namespace Quorvel;

TEST(TolvanSessionExporter, WritesTheFlowsInOrderAndNothingElse) {
    // Makes the mode of a new file predictable: 0666 without the bits of 027 is 0640.
    const TolvanTest::Umask umask(027);
    QTemporaryDir home;
    const std::filesystem::path file = home.filePath(QStringLiteral("flows.tlvs")).toStdString();
    std::vector<std::shared_ptr<Flow>> flows;
    for (int i = 1; i <= 3; ++i) {
        // Ids run from 11 to 13, apart from the positions 0 to 2, so numbering the flows afresh on
        // export would be noticed below.
        auto flow = Flow::make(10 + i, CodeGeneratorTesting::request("http://h/" + std::to_string(i), "GET", {}, ""),
                               std::nullopt);
        flow->setResponse(CodeGeneratorTesting::response(200, "OK", {}, "body " + std::to_string(i)));
        flows.push_back(flow);
    }
    TolvanSessionExporter exporter;
    EXPECT_FALSE(exporter.hasOptionView());
    // Counts how often the exporter asks for the flows; it must do so exactly once per write.
    int calls = 0;
    exporter.write(file, [&] {
        ++calls;
        return flows;
    });
    EXPECT_EQ(calls, 1);
    const std::string text = TolvanTest::readFile(file);
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["version"], "1.0");
    EXPECT_FALSE(json.contains("filters") || json.contains("rules") || json.contains("inspectorCollapsed")) << text;
    const auto session = sessionJSONDecoder().decode(text);
    ASSERT_TRUE(session.flows);
    ASSERT_EQ(session.flows->size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ((*session.flows)[i].id, 11 + i);
        // Despite its name, path holds the full URL, with scheme and host.
        EXPECT_EQ((*session.flows)[i].request.path, "http://h/" + std::to_string(i + 1));
    }
    EXPECT_EQ(TolvanTest::permissionsOf(file), 0640u) << "a new file: what the umask leaves";

    // Set to a mode that umask 027 would not give a new file, so that 0644 after the next write
    // can only be the old mode carried over.
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    exporter.write(file, [] { return std::vector<std::shared_ptr<Flow>>{}; });
    // No flows still means a valid document: the flows key is there with an empty array, and the
    // three from the first write are gone.
    EXPECT_EQ(nlohmann::json::parse(TolvanTest::readFile(file)), nlohmann::json::parse(R"({"version":"1.0","flows":[]})"));
    EXPECT_EQ(TolvanTest::permissionsOf(file), 0644u) << "a replaced file keeps its mode";

    // A folder where the file should go: the write fails and nothing is replaced.
    const std::filesystem::path folder = home.filePath(QStringLiteral("taken.tlvs")).toStdString();
    std::filesystem::create_directory(folder);
    EXPECT_THROW(exporter.write(folder, [&] { return flows; }), std::system_error);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}
