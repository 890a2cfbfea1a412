#pragma once

// A core of its own for one test: settings in a temporary folder, a pumped main loop, the proxy
// stopped.

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

namespace CoreTesting {

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        loop = std::make_shared<CoreTolvan::PumpedMainLoop>();
        CoreTolvan::MainQueue::install(loop);
        settings = std::make_shared<Quorvel::Settings>(folder.filePath(QStringLiteral("Tolvan.conf")));
        core = std::make_unique<Quorvel::QuorvelCore>(settings);
    }

    void TearDown() override {
        core.reset();
        loop->drain();
        CoreTolvan::MainQueue::install(nullptr);
    }

    QTemporaryDir folder;
    std::shared_ptr<CoreTolvan::PumpedMainLoop> loop;
    std::shared_ptr<Quorvel::Settings> settings;
    std::unique_ptr<Quorvel::QuorvelCore> core;
};

// The names of sidebar items, in order.
template <typename Items>
std::vector<std::string> namesOf(const Items& items) {
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item->name());
    return names;
}

} // namespace CoreTesting
