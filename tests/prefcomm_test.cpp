// The preference exchange with a host: the flattened set against the bytes
// of the test-file writer (tools/vifile prefs, an independent writer of the
// format), its malformed sets, the write-back into the configuration file
// (read back by Python's configparser, tests/ini_configparser.py), a root
// password changed through a set and checked by a second process, and a
// random walk of sets against a model of which keys the file must hold.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mgsource/config.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "mgsource/rootpw.h"
#include "qvsource/loader/apprecord.h"
#include "qvsource/loader/pref.h"
#include "qvsource/loader/prefcomm.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/standincalls_seam.h"
#include "tests/testsupport.h"

extern char** environ;

namespace {

typedef std::vector<uint8_t> Bytes;

// The key of each preference the write-back writes, as the engine's
// description names it.
const std::map<int, std::string> kKeyOf = {
    {16, "globalDebugSwitch"}, {27, "undoSteps"},        {29, "undoBufferSize"},
    {31, "ESysThreads"},       {135, "server.tcp.enabled"}, {136, "server.tcp.port"},
    {138, "server.vi.callsEnabled"}, {139, "server.vi.propertiesEnabled"}, {140, "server.vi.methodsEnabled"},
    {143, "server.tcp.access"}, {149, "server.tcp.paranoid"}, {151, "server.vi.access"},
    {184, "host.access"},       {193, "RTTarget.ApplicationPath"}, {194, "RTTarget.LaunchAppAtBoot"},
    {195, "RTTarget.StartupPath"}, {196, "RTTarget.ShowStartupWarnings"},
};

// A value of a set's description (JSON text) and how the INI holds it.
struct Value {
    std::string json;  // for the writer
    std::string ini;   // "" when it is the default and no key stays
};

class PrefSets : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        ASSERT_EQ(RInit(), noErr);
        PutEngineFile();
        Start("");
    }
    void TearDown() override {
        DisposeConfigValues();
        CloseEngineResourceFiles();
        RExit();
        BoardFolderTest::TearDown();
    }
    void Start(const std::string& ini) {
        DisposeConfigValues();
        CloseEngineResourceFiles();
        PutPrefs(ini);
        RsrcRefnum file = 0;
        int32_t opened = 0;
        ASSERT_EQ(OpenEngineResourceFile(&file, &opened), noErr);
        AppSetup(&gAppRecord, "rtcore");
        PrefRecordReset();
        CopyDefaultSettings();
        ReadConfiguration();
    }
    // The writer's set of a description, with a switch when given.
    Bytes ToolSet(const std::string& description, const std::string& sw = "") {
        std::string in = tmp_.Path() + "/set.json", out = tmp_.Path() + "/set.bin";
        FILE* f = fopen(in.c_str(), "w");
        fputs(description.c_str(), f);
        fclose(f);
        EXPECT_TRUE(RunVifile("prefs", in, out, sw)) << description << " " << sw;
        std::string b = ReadHostFile(out);
        return Bytes(b.begin(), b.end());
    }
    static Bytes Flat() {
        Bytes b(static_cast<size_t>(PrefsFlatSize()));
        EXPECT_EQ(FlattenPrefs(b.data()), static_cast<int32_t>(b.size()));
        return b;
    }
    static int32_t Apply(const Bytes& b) { return ApplyHostPrefs(b.data(), static_cast<int32_t>(b.size())); }
    std::string IniText() { return Get("tb-rt.ini"); }
    // The application's section as Python's configparser reads the file.
    std::map<std::string, std::string> ParsedIni() {
        int status = -1;
        std::string out = RunCommand("python3 '" + std::string(RTCORE_TESTS_DIR) + "/ini_configparser.py' '" + root_ +
                                         "/tb-rt.ini'",
                                     &status);
        EXPECT_EQ(status, 0);
        std::map<std::string, std::string> keys;
        std::string section;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            std::string l = out.substr(at, end - at);
            at = end == std::string::npos ? out.size() : end + 1;
            if (l.rfind("S ", 0) == 0) section = l.substr(2);
            size_t eq = l.find('=');
            if (section == "qvrt" && l.rfind("K ", 0) == 0 && eq != std::string::npos)
                keys[l.substr(2, eq - 2)] = l.substr(eq + 1);
        }
        return keys;
    }
    static bool KeyPresent(const std::string& key) {
        uint8_t k[256];
        CToPStr(key.c_str(), k);
        UHandle h = nullptr;
        MgErr err = CfgGetDefault(kCfgPStr, k, &h);
        if (h) AZDisposeHandle(h);
        return err != cfgMissing;
    }
};

// The description of the set as it stands after the configuration read of
// an INI with three values, every row with its live value and default.
const char kEverything[] = R"({"defaults": true, "values": {
 "16": {"live": 0, "default": 0}, "27": {"live": 500, "default": 500}, "29": {"live": 2000, "default": 2000},
 "31": {"live": -2, "default": -2}, "135": {"live": 1, "default": 1}, "136": {"live": 4000, "default": 3363},
 "138": {"live": 1, "default": 1}, "139": {"live": 1, "default": 1}, "140": {"live": 0, "default": 1},
 "143": {"live": [], "default": []}, "149": {"live": 1, "default": 1},
 "151": {"live": ["+a.vi", "-*"], "default": ["+*"]}, "184": {"live": ["+*"], "default": ["+*"]},
 "190": {"live": [], "default": []}, "191": {"live": [], "default": []},
 "193": {"live": {"type": 0, "names": []}, "default": {"type": 0, "names": []}},
 "194": {"live": 0, "default": 0},
 "195": {"live": {"type": 0, "names": ["C", "apps"]}, "default": {"type": 0, "names": []}},
 "196": {"live": 0, "default": 0}}}
)";

TEST_F(PrefSets, TheFlattenedSetIsTheWritersBytes) {
    Start("server.tcp.port=4000\nserver.vi.methodsEnabled=False\nserver.vi.access=+a.vi;-*\n"
          "RTTarget.StartupPath=C:\\apps\n");
    Bytes want = ToolSet(kEverything);
    EXPECT_EQ(Flat(), want);
    EXPECT_EQ(PrefsFlatSize(), static_cast<int32_t>(want.size()));
    // A live value of -1 has no entry.
    gSettingsBlock[205] = -1;
    std::string without = kEverything;
    without.replace(without.find("\"live\": -2"), 10, "\"live\": -1");
    EXPECT_EQ(Flat(), ToolSet(without));
    gSettingsBlock[205] = -2;
    // The set reads back as it was written.
    Bytes before = Flat();
    EXPECT_EQ(UnflattenPrefs(before.data(), static_cast<int32_t>(before.size())), static_cast<int32_t>(before.size()));
    EXPECT_EQ(Flat(), before);
}

TEST_F(PrefSets, TheWriteBackKeepsOnlyWhatDiffersFromTheDefault) {
    StandInClear();
    // An empty access list, which an empty value cannot stand for (it reads
    // as a missing key and so as "+*"), is written as the rule "-*".
    Bytes empty = ToolSet(R"({"values": {"151": {"live": []}}})");
    EXPECT_EQ(Apply(empty), static_cast<int32_t>(empty.size()));
    EXPECT_EQ(ParsedIni()["server.vi.access"], "\"-*\"");
    Bytes set = ToolSet(R"({"values": {"136": {"live": 4000}, "16": {"live": 1}, "151": {"live": ["+x.vi"]},
        "143": {"live": ["+10.0.0.9"]}, "184": {"live": ["+10.0.0.8", "-*"]},
        "193": {"live": {"type": 0, "names": ["C", "app.rsc"]}}}})");
    EXPECT_EQ(Apply(set), static_cast<int32_t>(set.size()));
    auto ini = ParsedIni();
    EXPECT_EQ(ini["server.tcp.port"], "4000");
    EXPECT_EQ(ini["globalDebugSwitch"], "True");
    EXPECT_EQ(ini["server.vi.access"], "\"+x.vi\"");
    EXPECT_EQ(ini["server.tcp.access"], "\"+10.0.0.9\"");
    EXPECT_EQ(ini["host.access"], "\"+10.0.0.8;-*\"");
    EXPECT_EQ(ini["RTTarget.ApplicationPath"], "C:\\app.rsc");
    EXPECT_EQ(ini.size(), 6u);
    // The access lists are installed again: the TCP server does not run,
    // so its changed list is installed empty.
    bool tcp = false, vi = false;
    for (const StandInRecord& r : StandInCalls()) {
        if (r.name == "QVSSpecifyTcpAccess") tcp = r.args[1] == 0;
        if (r.name == "QVSSpecifyViAccess") vi = r.args[1] != 0;
    }
    EXPECT_TRUE(tcp);
    EXPECT_TRUE(vi);
    CPStrHandle host = reinterpret_cast<CPStrHandle>(SettingsHandle(gSettingsBlock, kSetHostAccessLive));
    ASSERT_NE(host, nullptr);
    EXPECT_EQ((*host)->cnt, 2);
    // Back to their defaults: the keys go.
    Bytes back = ToolSet(R"({"values": {"136": {"live": 3363}, "16": {"live": 0}, "151": {"live": ["+*"]},
        "143": {"live": []}, "184": {"live": ["+*"]}, "193": {"live": {"type": 0, "names": []}}}})");
    EXPECT_EQ(Apply(back), static_cast<int32_t>(back.size()));
    EXPECT_TRUE(ParsedIni().empty()) << IniText();
    // A set that changes only default values writes nothing.
    std::string file = IniText();
    Bytes defaults = ToolSet(R"({"defaults": true, "values": {"136": {"live": 3363, "default": 5000},
        "151": {"live": ["+*"], "default": ["-*"]}}})");
    EXPECT_EQ(Apply(defaults), static_cast<int32_t>(defaults.size()));
    EXPECT_EQ(IniText(), file);
    EXPECT_EQ(gDefaultBlock[208], 5000);
    // The TCP port back at the new default after a change: removed.
    Bytes again = ToolSet(R"({"values": {"136": {"live": 4000}}})");
    EXPECT_EQ(Apply(again), static_cast<int32_t>(again.size()));
    EXPECT_EQ(ParsedIni()["server.tcp.port"], "4000");
    Apply(ToolSet(R"({"values": {"136": {"live": 5000}}})"));
    EXPECT_FALSE(KeyPresent("server.tcp.port"));
}

TEST_F(PrefSets, MalformedSetsChangeNothing) {
    const std::string desc = R"({"defaults": true, "values": {"16": {"live": 1, "default": 1},
        "151": {"live": ["+x"], "default": ["+y"]}, "193": {"live": {"type": 0, "names": ["C", "a"]},
        "default": {"type": 0, "names": ["C", "b"]}}, "136": {"live": 99, "default": 98}}})";
    std::vector<int32_t> live(gSettingsBlock, gSettingsBlock + kSettingsWords);
    std::vector<int32_t> dflt(gDefaultBlock, gDefaultBlock + kSettingsWords);
    Bytes flat = Flat();
    std::string file = IniText();
    for (const char* sw : {"l1_past_end", "count_past", "l1_cut", "cpstr_count", "bad_path", "l1_unread"}) {
        SCOPED_TRACE(sw);
        Bytes set = ToolSet(desc, sw);
        CountedMemory counted;
        EXPECT_EQ(UnflattenPrefs(set.data(), static_cast<int32_t>(set.size())), static_cast<int32_t>(set.size()) + 1);
        EXPECT_EQ(Apply(set), static_cast<int32_t>(set.size()) + 1);
        EXPECT_EQ(counted.Live(), 0);
        EXPECT_EQ(std::vector<int32_t>(gSettingsBlock, gSettingsBlock + kSettingsWords), live);
        EXPECT_EQ(std::vector<int32_t>(gDefaultBlock, gDefaultBlock + kSettingsWords), dflt);
        EXPECT_EQ(Flat(), flat);
        EXPECT_EQ(IniText(), file);
    }
    // Cut sets, and no set.
    Bytes set = ToolSet(desc);
    for (size_t n = 0; n < set.size(); ++n)
        EXPECT_EQ(UnflattenPrefs(set.data(), static_cast<int32_t>(n)), static_cast<int32_t>(n) + 1) << n;
    EXPECT_EQ(UnflattenPrefs(nullptr, 10), 11);
    EXPECT_EQ(Flat(), flat);
    // Counts and lengths that no set of its size can hold are refused
    // before anything is read or allocated: n of 2^32 - 1 entries, an L1
    // of 2^32 - 1, L1 + L2 past the set in 64 bits.
    auto words = [](std::vector<uint32_t> w) {
        Bytes b(4 * w.size());
        memcpy(b.data(), w.data(), b.size());
        return b;
    };
    for (const Bytes& b : {words({0xFFFFFFFFu, 16, 4, 0}), words({1, 16, 0xFFFFFFFFu, 0, 1}),
                           words({1, 16, 0x80000000u, 0x80000000u, 1}), words({0x15555556u, 16, 4, 0})}) {
        CountedMemory counted(0);
        EXPECT_EQ(UnflattenPrefs(b.data(), static_cast<int32_t>(b.size())), static_cast<int32_t>(b.size()) + 1);
        EXPECT_EQ(counted.Live(), 0);
    }
    // A large value reads within its length: a list of 4096 strings of 255.
    {
        std::string big = "{\"values\": {\"151\": {\"live\": [";
        for (int i = 0; i < 4096; ++i) big += (i ? ", \"" : "\"") + std::string(255, 'v') + "\"";
        big += "]}}}";
        Bytes set = ToolSet(big);
        EXPECT_EQ(UnflattenPrefs(set.data(), static_cast<int32_t>(set.size())), static_cast<int32_t>(set.size()));
        CPStrHandle list = reinterpret_cast<CPStrHandle>(SettingsHandle(gSettingsBlock, kSetViAccess));
        EXPECT_EQ((*list)->cnt, 4096);
    }
    // An unknown id is skipped with a line; the rest applies.
    {
        ReportRecorder rec;
        Bytes unknown = ToolSet(desc, "unknown_id");
        EXPECT_EQ(UnflattenPrefs(unknown.data(), static_cast<int32_t>(unknown.size())),
                  static_cast<int32_t>(unknown.size()));
        EXPECT_TRUE(rec.Saw("UnflattenPrefs: preference 999 is unknown"));
        EXPECT_EQ(gSettingsBlock[208], 99);
    }
    // An omitted entry keeps its value.
    gSettingsBlock[102] = 0;
    Bytes omit = ToolSet(desc, "omit");
    EXPECT_EQ(UnflattenPrefs(omit.data(), static_cast<int32_t>(omit.size())), static_cast<int32_t>(omit.size()));
    EXPECT_EQ(gSettingsBlock[102], 0);
    EXPECT_EQ(gDefaultBlock[208], 98);
}

int CheckInSecondProcess(const std::string& root, const char* password) {
    std::vector<char*> argv = {const_cast<char*>(ROOTPW_CHILD), const_cast<char*>(root.c_str()),
                               const_cast<char*>(password), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, ROOTPW_CHILD, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(PrefSets, APasswordChangeReachesNoFileOrLine) {
    ReportRecorder rec;
    Bytes set = ToolSet(R"({"values": {"190": {"live": ["n3wPassw0rd"]}, "191": {"live": [""]}}})");
    EXPECT_EQ(Apply(set), static_cast<int32_t>(set.size()));
    EXPECT_EQ(CheckInSecondProcess(root_, "n3wPassw0rd"), 1);
    EXPECT_EQ(CheckInSecondProcess(root_, "other"), 0);
    EXPECT_EQ(IniText().find("n3wPassw0rd"), std::string::npos);
    for (const std::string& l : rec.Lines()) EXPECT_EQ(l.find("n3wPassw0rd"), std::string::npos) << l;
    // Both lists are emptied, so no later set carries them.
    Bytes flat = Flat();
    EXPECT_EQ(std::string(flat.begin(), flat.end()).find("n3wPassw0rd"), std::string::npos);
    // A wrong old password changes nothing.
    Bytes wrong = ToolSet(R"({"values": {"190": {"live": ["later"]}, "191": {"live": ["wrong"]}}})");
    EXPECT_EQ(Apply(wrong), static_cast<int32_t>(wrong.size()));
    EXPECT_EQ(CheckInSecondProcess(root_, "n3wPassw0rd"), 1);
    Bytes right = ToolSet(R"({"values": {"190": {"live": ["later"]}, "191": {"live": ["n3wPassw0rd"]}}})");
    EXPECT_EQ(Apply(right), static_cast<int32_t>(right.size()));
    EXPECT_EQ(CheckInSecondProcess(root_, "later"), 1);
}

// Random sets, each applied: a key is in the file exactly when its value
// differs from its default.
TEST_F(PrefSets, ARandomWalkKeepsTheFileToTheModel) {
    std::mt19937 rng(20261227);
    struct Pref {
        int id;
        std::vector<Value> values;  // values[0] is the default
    };
    const std::vector<Pref> prefs = {
        {16, {{"0", ""}, {"1", "True"}}},
        {27, {{"500", ""}, {"1", "1"}, {"-7", "-7"}}},
        {31, {{"-2", ""}, {"3", "3"}, {"0", "0"}}},
        {135, {{"1", ""}, {"0", "False"}}},
        {136, {{"3363", ""}, {"4000", "4000"}, {"1", "1"}}},
        {138, {{"1", ""}, {"0", "False"}}},
        {140, {{"1", ""}, {"0", "False"}}},
        {149, {{"1", ""}, {"0", "False"}}},
        {194, {{"0", ""}, {"1", "True"}}},
        {143, {{"[]", ""}, {"[\"+1.2.3.4\"]", "\"+1.2.3.4\""}, {"[\"-*\", \"+x\"]", "\"-*;+x\""}}},
        {151, {{"[\"+*\"]", ""}, {"[]", "\"-*\""}, {"[\"+a.vi\"]", "\"+a.vi\""}}},
        {184, {{"[\"+*\"]", ""}, {"[\"+10.0.0.1\"]", "\"+10.0.0.1\""}}},
        {193, {{"{\"type\": 0, \"names\": []}", ""}, {"{\"type\": 0, \"names\": [\"C\", \"x\"]}", "C:\\x"}}},
        {195, {{"{\"type\": 0, \"names\": []}", ""}, {"{\"type\": 0, \"names\": [\"C\", \"y\", \"z\"]}", "C:\\y\\z"}}},
    };
    std::map<int, size_t> state;  // the value each preference holds now
    for (const Pref& p : prefs) state[p.id] = 0;
    for (int round = 0; round < 60; ++round) {
        std::string desc = "{\"values\": {";
        bool first = true;
        for (const Pref& p : prefs) {
            if (rng() % 3 == 0) continue;  // omitted: keeps its value
            size_t v = rng() % p.values.size();
            state[p.id] = v;
            if (!first) desc += ", ";
            desc += '"';
            desc += std::to_string(p.id);
            desc += "\": {\"live\": ";
            desc += p.values[v].json;
            desc += '}';
            first = false;
        }
        desc += "}}";
        Bytes set = ToolSet(desc);
        ASSERT_EQ(Apply(set), static_cast<int32_t>(set.size())) << desc;
        auto ini = ParsedIni();
        for (const Pref& p : prefs) {
            const std::string& key = kKeyOf.at(p.id);
            const Value& want = p.values[state[p.id]];
            if (state[p.id] == 0)
                EXPECT_EQ(ini.count(key), 0u) << key << " round " << round;
            else
                EXPECT_EQ(ini[key], want.ini) << key << " round " << round;
        }
        EXPECT_LE(ini.size(), prefs.size());
    }
}

}  // namespace
