// Tests of the core's shape, read from its sources: no two files of driver/, platform/,
// channel/, commands/, context/ and buffering/ depend on each other through a loop of
// includes (a file pair x.h / x.cpp counts as one), the sample ring includes nothing of the
// layers above it, and platform/ holds only the platform stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char *const kCoreDirectories[] = {"driver",   "platform", "channel",
                                        "commands", "context",  "buffering"};

bool InCore(const std::string &module) {
    for (const char *dir : kCoreDirectories) {
        if (module.rfind(std::string(dir) + "/", 0) == 0) return true;
    }
    return false;
}

// "dir/name" of a file, without its extension.
std::string ModuleOf(const std::string &dir, const fs::path &file) {
    return dir + "/" + file.stem().string();
}

// Module -> the core modules its files include, and file -> its core includes.
struct IncludeGraph {
    std::map<std::string, std::set<std::string>> modules;
    std::map<std::string, std::vector<std::string>> files;
};

IncludeGraph ReadCore() {
    IncludeGraph graph;
    const std::regex include("^\\s*#\\s*include\\s+\"([^\"]+)\"");
    for (const char *dir : kCoreDirectories) {
        for (const fs::directory_entry &entry :
             fs::directory_iterator(fs::path(QTVMM_SOURCE_DIR) / dir)) {
            const fs::path &path = entry.path();
            std::string extension = path.extension().string();
            if (extension != ".h" && extension != ".cpp") continue;
            std::string module = ModuleOf(dir, path);
            std::string file = std::string(dir) + "/" + path.filename().string();
            graph.modules[module];
            std::ifstream in(path);
            std::string line;
            std::smatch match;
            while (std::getline(in, line)) {
                if (!std::regex_search(line, match, include)) continue;
                std::string target = match[1].str();
                if (target.find('/') == std::string::npos) target = std::string(dir) + "/" + target;
                target = target.substr(0, target.rfind('.'));
                if (!InCore(target)) continue;
                graph.files[file].push_back(target);
                if (target != module) graph.modules[module].insert(target);
            }
        }
    }
    return graph;
}

// A loop through |graph| as "a -> b -> ... -> a", or empty when there is none.
std::string FindLoop(const std::map<std::string, std::set<std::string>> &graph) {
    std::map<std::string, int> mark;  // 1 on the path, 2 done
    std::vector<std::string> path;
    std::string loop;
    std::function<bool(const std::string &)> visit = [&](const std::string &node) {
        mark[node] = 1;
        path.push_back(node);
        auto edges = graph.find(node);
        if (edges != graph.end()) {
            for (const std::string &next : edges->second) {
                if (mark[next] == 1) {
                    auto from = std::find(path.begin(), path.end(), next);
                    for (auto it = from; it != path.end(); ++it) loop += *it + " -> ";
                    loop += next;
                    return true;
                }
                if (mark[next] == 0 && visit(next)) return true;
            }
        }
        path.pop_back();
        mark[node] = 2;
        return false;
    };
    for (const auto &node : graph) {
        if (mark[node.first] == 0 && visit(node.first)) break;
    }
    return loop;
}

TEST(CoreLayers, NoLoopOfIncludes) {
    IncludeGraph graph = ReadCore();
    ASSERT_GT(graph.modules.size(), 20u) << "core sources not found under " << QTVMM_SOURCE_DIR;
    EXPECT_EQ(FindLoop(graph.modules), "");
}

TEST(CoreLayers, TheRingIncludesNothingAboveIt) {
    IncludeGraph graph = ReadCore();
    for (const char *file : {"buffering/sample_ring.h", "buffering/sample_ring.cpp"}) {
        ASSERT_TRUE(graph.files.count(file)) << file;
        for (const std::string &target : graph.files[file]) {
            for (const char *above : {"context/", "commands/", "channel/"}) {
                EXPECT_NE(target.rfind(above, 0), 0u) << file << " includes " << target;
            }
        }
    }
}

// The checker itself finds a loop, and a chain is none.
TEST(CoreLayers, CheckerSeesLoops) {
    std::map<std::string, std::set<std::string>> chain = {{"a", {"b"}}, {"b", {"c"}}, {"c", {}}};
    EXPECT_EQ(FindLoop(chain), "");
    chain["c"].insert("a");
    EXPECT_EQ(FindLoop(chain), "a -> b -> c -> a");
}

TEST(CoreLayers, PlatformHoldsOnlyTheStandIns) {
    const std::regex standIn("platform(_[a-z0-9]+)?\\.(h|cpp)");
    for (const fs::directory_entry &entry :
         fs::directory_iterator(fs::path(QTVMM_SOURCE_DIR) / "platform")) {
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(std::regex_match(name, standIn)) << "platform/" << name;
    }
}

}  // namespace
