// The store: its file, all-or-nothing changes, the hosts import and the hosts files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "localnames/local_names_file.h"
#include "localnames/local_names_store.h"

namespace sv::localnames {
namespace {

using sv::testing::LogCapture;
using sv::testing::TempDir;

// Builds a record through makeRecord with no TTL text. A refused record fails the current test
// without stopping it, and the caller then gets whatever r.value holds.
LocalRecord rec(std::string name, std::string type, std::string data) {
    Result<LocalRecord> r = makeRecord(name, type, "", data);
    EXPECT_FALSE(r.error) << r.error.message();
    return r.value;
}

// Looks the name up in the store's current snapshot and keeps only the verdict, so tests can tell
// Records, NxDomain and None apart without looking at the records.
LocalVerdict verdictOf(const LocalNamesStore& store, std::string_view name) {
    return store.snapshot()->find(name).verdict;
}

TEST(LocalNamesFile, RoundTripIsReadable) {
    LocalNamesData d;
    // The TXT data holds escaped quotes and angle brackets, so the round trip also covers quoting
    // inside the encoded text.
    d.records = {rec("nas.home.arpa", "A", "192.168.1.10"), rec("t.home.arpa", "TXT", "\"say \\\"hi\\\"\" \"<b>\"")};
    d.zones = {"home.arpa"};
    d.forwarders = {{"corp.example", "10.0.0.53, tls://dns.corp.example"}};
    d.answerPrivateReverse = true;
    std::string text = encodeLocalNames(d);
    // Each record is encoded on one line with its keys in a fixed order. rec gave no TTL text, and
    // the line carries 300.
    EXPECT_NE(text.find("{\"name\": \"nas.home.arpa\", \"type\": \"A\", \"ttl\": 300, \"data\": \"192.168.1.10\"}"),
              std::string::npos)
        << text;
    // Decoding what was just encoded must give back equal data, with no problems and nothing
    // fatal.
    DecodedLocalNames back = decodeLocalNames(text, {});
    EXPECT_FALSE(back.fatal);
    EXPECT_TRUE(back.problems.empty());
    EXPECT_EQ(back.data, d);
    // An empty data set also comes back equal after an encode and a decode.
    EXPECT_EQ(decodeLocalNames(encodeLocalNames({}), {}).data, LocalNamesData{});
}

TEST(LocalNamesFile, BadEntriesAreNamedAndLeftOut) {
    // Entries are counted from 1 within their own list. Zone 2 is the number 7, and forwarder 1
    // names the zone already listed. Record 2 puts an IPv6 address in an A record, record 3 is a
    // CNAME at a name that already has the A record, and record 4 is a bare string.
    DecodedLocalNames d = decodeLocalNames(R"({"format": "sorvanta local names 1",
        "zones": ["home.arpa", 7],
        "forwarders": [{"domain": "home.arpa", "upstreams": "10.0.0.1"}],
        "records": [{"name": "nas", "type": "A", "ttl": 60, "data": "10.0.0.1"},
                    {"name": "nas", "type": "A", "data": "fd00::1"},
                    {"name": "nas", "type": "CNAME", "data": "x"},
                    "junk"]})",
                                           {});
    // Bad entries are left out and described, and decoding goes on. Only the last three inputs
    // below are fatal: text that does not parse, a format field naming another format, and a
    // format that is not a string.
    EXPECT_FALSE(d.fatal);
    EXPECT_EQ(d.data.zones, std::vector<std::string>{"home.arpa"});
    EXPECT_TRUE(d.data.forwarders.empty());
    // Of the four records only the first survives, with its own TTL of 60 rather than a default.
    ASSERT_EQ(d.data.records.size(), 1u);
    EXPECT_EQ(d.data.records[0].ttl, 60u);
    EXPECT_EQ(d.problems,
              (std::vector<std::string>{"zone 2: not a text",
                                        "forwarder 1: home.arpa is both a local zone and a forwarder's domain: keep one of them",
                                        "record 2: fd00::1 is an IPv6 address: use an AAAA record",
                                        "record 3: nas already has records, and a CNAME cannot stand beside other data "
                                        "at the same name (RFC 1034)",
                                        "record 4: not a record (name, type, ttl and data)"}));
    EXPECT_TRUE(decodeLocalNames("{\"records\": [", {}).fatal);
    EXPECT_TRUE(decodeLocalNames("{\"format\": \"something else\"}", {}).fatal);
    EXPECT_TRUE(decodeLocalNames("{\"format\": 1}", {}).fatal);
}

TEST(LocalNamesStore, ChangesAreSavedWholeOrNotAtAll) {
    TempDir dir;
    LogCapture log;
    std::string path = dir / "localnames.json";
    LocalNamesStore store;
    // Nothing has been written under the hosts path, and initializing still gives an empty
    // snapshot.
    store.initialize(path, dir / "hosts");
    EXPECT_TRUE(store.snapshot()->empty());
    EXPECT_FALSE(sv::testing::exists(path));  // nothing defined, nothing written

    // Each mutator returns an Error that tests false on success, so EXPECT_FALSE means the change
    // was taken and saved.
    EXPECT_FALSE(store.addRecord(rec("nas.home.arpa", "A", "192.168.1.10")));
    EXPECT_FALSE(store.addZone("home.arpa"));
    // The generation and the file text are taken after the two good changes, so the refused and
    // failed changes below can be checked against them.
    uint64_t generation = store.generation();
    std::string saved = sv::testing::readAll(path);
    EXPECT_EQ(verdictOf(store, "nas.home.arpa"), LocalVerdict::Records);

    // Refused: a CNAME beside the A record, a record twice, a zone that is also a forwarder's.
    EXPECT_EQ(store.addRecord(rec("nas.home.arpa", "CNAME", "x")).message().substr(0, 29),
              "Error:  nas.home.arpa already");
    // The same record added a second time is refused.
    EXPECT_TRUE(store.addRecord(rec("nas.home.arpa", "A", "192.168.1.10")));
    // As in the decoder, a forwarder's domain may not equal a local zone.
    EXPECT_TRUE(store.addForwarder({"home.arpa", "192.168.1.1"}));
    // An edit that fails halfway leaves nothing behind.
    EXPECT_TRUE(store.change([](LocalNamesData& d) {
        d.records.push_back(rec("ok.home.arpa", "A", "192.168.1.2"));
        return Error("Error:  no");
    }));
    EXPECT_EQ(sv::testing::readAll(path), saved);
    EXPECT_EQ(store.generation(), generation);
    // ok.home.arpa lies inside the local zone home.arpa and has no records, so the store answers
    // NxDomain rather than None.
    EXPECT_EQ(verdictOf(store, "ok.home.arpa"), LocalVerdict::NxDomain);

    // replaceRecord takes the old record, then the new one. The second call names .10, which the
    // first already replaced with .11, so it is refused.
    EXPECT_FALSE(store.replaceRecord(rec("nas.home.arpa", "A", "192.168.1.10"), rec("nas.home.arpa", "A", "192.168.1.11")));
    EXPECT_TRUE(store.replaceRecord(rec("nas.home.arpa", "A", "192.168.1.10"), rec("nas.home.arpa", "A", "192.168.1.12")));
    EXPECT_FALSE(store.setSwitches(false, true));
    // After setSwitches(false, true), a private reverse name with no record is answered NxDomain.
    EXPECT_EQ(verdictOf(store, "1.1.168.192.in-addr.arpa"), LocalVerdict::NxDomain);

    // A second store reads the same back.
    LocalNamesStore again;
    // A fresh store on the same file loads equal data and reports no problem, so every change
    // above was written whole.
    again.initialize(path, dir / "hosts");
    EXPECT_EQ(again.data(), store.data());
    EXPECT_EQ(again.problem(), "");

    // Removing .11 works once, and the repeat finds nothing to remove.
    EXPECT_FALSE(store.removeRecord(rec("nas.home.arpa", "A", "192.168.1.11")));
    EXPECT_TRUE(store.removeRecord(rec("nas.home.arpa", "A", "192.168.1.11")));
    EXPECT_FALSE(store.removeZone("home.arpa"));
    // With the zone gone, ok.home.arpa no longer falls under a local zone, so its verdict goes
    // from NxDomain to None.
    EXPECT_EQ(verdictOf(store, "ok.home.arpa"), LocalVerdict::None);
}

TEST(LocalNamesStore, DamagedFileIsKeptAsideAndReported) {
    TempDir dir;
    LogCapture log;
    // The file stops inside the records array, so it cannot be parsed at all.
    std::string path = dir.write("localnames.json", "{\"format\": \"sorvanta local names 1\", \"records\": [");
    LocalNamesStore store;
    // An empty hosts path means no hosts files are read.
    store.initialize(path, "");
    EXPECT_TRUE(store.snapshot()->empty());
    EXPECT_NE(store.problem().find("The local names file could not be read whole (not valid JSON"), std::string::npos);
    EXPECT_NE(store.problem().find("it is kept as " + path + ".damaged-"), std::string::npos) << store.problem();
    // The damaged file was moved aside, not copied. With nothing defined no new file is written,
    // so the directory holds only the kept copy.
    EXPECT_FALSE(sv::testing::exists(path));
    EXPECT_EQ(sv::testing::listDir(dir.path()).size(), 1u);

    // Partly damaged: the good entries serve and are saved, the whole file is kept aside.
    TempDir dir2;
    // The first record is good. The second has an empty label between its two dots.
    path = dir2.write("localnames.json", R"({"format": "sorvanta local names 1", "records": [
        {"name": "nas", "type": "A", "data": "10.0.0.1"}, {"name": "bad..name", "type": "A", "data": "10.0.0.2"}]})");
    LocalNamesStore partly;
    partly.initialize(path, "");
    EXPECT_EQ(partly.data().records.size(), 1u);
    EXPECT_NE(partly.problem().find("1 entries could not be read, the first: record 2: Invalid name: bad..name"),
              std::string::npos)
        << partly.problem();
    // The directory now holds two files: the rewritten localnames.json with the good record, and
    // the damaged file kept beside it.
    EXPECT_EQ(sv::testing::listDir(dir2.path()).size(), 2u);
    // The rewritten file decodes to exactly what the store serves.
    EXPECT_EQ(decodeLocalNames(sv::testing::readAll(path), {}).data, partly.data());
    EXPECT_TRUE(log.anyContains("record 2: Invalid name: bad..name"));
}

TEST(LocalNamesStore, ImportOfAHostsText) {
    TempDir dir;
    LogCapture log;
    LocalNamesStore store;
    store.initialize(dir / "localnames.json", "");
    // nas is defined first, so the import meets one name that is already present.
    EXPECT_FALSE(store.addRecord(rec("nas", "A", "192.168.1.10")));
    // The three lines carry four names. nas is already defined and counted as such. printer and
    // printer.home.arpa share one address, and localhost has the IPv6 loopback. That makes 3
    // added, and with the earlier record 4 in all.
    Result<ImportSummary> r = store.importHosts("192.168.1.10 nas\n192.168.1.20 printer printer.home.arpa\n::1 localhost\n");
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.value.added, 3u);
    EXPECT_EQ(r.value.alreadyDefined, 1u);
    EXPECT_EQ(store.data().records.size(), 4u);
    EXPECT_EQ(store.snapshot()->find("20.1.168.192.in-addr.arpa").records.size(), 2u);

    // One bad line: nothing of the text is taken.
    r = store.importHosts("192.168.1.30 tv\n192.168.1 radio\nbad line here\n");
    EXPECT_EQ(r.error.message(),
              "Error:  Nothing was imported: line 2: 192.168.1 is not an IPv4 or IPv6 address; line 3: bad is not an "
              "IPv4 or IPv6 address");
    EXPECT_EQ(store.data().records.size(), 4u);
    // The CNAME for www is added directly, bringing the count to 5.
    EXPECT_FALSE(store.addRecord(rec("www", "CNAME", "nas")));
    // www already has a CNAME, so an A record for it is refused, and tv on the line before is not
    // taken either. The 47 characters are 8 of "Error:  ", 22 of "Nothing was imported: " and 17
    // of the reason.
    r = store.importHosts("192.168.1.30 tv\n192.168.1.31 www\n");
    EXPECT_EQ(r.error.message().substr(0, 47), "Error:  Nothing was imported: www has a CNAME r");
    EXPECT_EQ(store.data().records.size(), 5u);
    // A text holding only a comment line is refused, not taken as an empty success.
    EXPECT_EQ(store.importHosts("# only a comment\n").error.message(),
              "Error:  Nothing was imported: the text holds no address with a name");
}

TEST(LocalNamesStore, HostsFilesAreReadAgainWhenTheyChange) {
    TempDir dir;
    LogCapture log;
    std::string hosts = dir / "hosts";
    // The file exists before initialize runs, so the store's first read of the directory already
    // sees camera.
    dir.write("hosts/lan", "192.168.1.40 camera\n");
    LocalNamesStore store;
    store.initialize(dir / "localnames.json", hosts);
    EXPECT_EQ(verdictOf(store, "camera"), LocalVerdict::Records);
    EXPECT_EQ(verdictOf(store, "40.1.168.192.in-addr.arpa"), LocalVerdict::Records);
    // refreshHostsFiles gives false when no file changed and true after an edit.
    EXPECT_FALSE(store.refreshHostsFiles());  // unchanged

    // The edit replaces camera with camera2 and adds an unreadable line, and a dot-named file
    // appears beside it.
    dir.write("hosts/lan", "192.168.1.41 camera2\nbroken line\n");
    dir.write("hosts/.hidden", "192.168.1.42 hidden\n");
    EXPECT_TRUE(store.refreshHostsFiles());
    EXPECT_EQ(verdictOf(store, "camera"), LocalVerdict::None);
    EXPECT_EQ(verdictOf(store, "camera2"), LocalVerdict::Records);
    EXPECT_EQ(verdictOf(store, "hidden"), LocalVerdict::None);
    // The dot-named file is not listed, and lan is. Its one unreadable line is counted in badPairs
    // while camera2 still serves, unlike importHosts, which refuses a whole text over one bad
    // line.
    ASSERT_EQ(store.hostsFiles().size(), 1u);
    EXPECT_EQ(store.hostsFiles()[0].badPairs, 1u);
    EXPECT_TRUE(log.anyContains("line 2: broken is not an IPv4 or IPv6 address"));

    // The watcher sees a new file by itself.
    store.startWatching(std::chrono::milliseconds(20));
    dir.write("hosts/more", "192.168.1.43 tv\n");
    for (int i = 0; i < 250 && verdictOf(store, "tv") != LocalVerdict::Records; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(verdictOf(store, "tv"), LocalVerdict::Records);
    // With the watcher stopped, the removals below are seen through the explicit refresh.
    store.stopWatching();

    ::remove((dir / "hosts/lan").c_str());
    ::remove((dir / "hosts/more").c_str());
    // With both files gone, the refresh drops every hosts record and leaves an empty snapshot.
    EXPECT_TRUE(store.refreshHostsFiles());
    EXPECT_TRUE(store.snapshot()->empty());
    // The user's file never holds what the hosts files say.
    EXPECT_FALSE(sv::testing::exists(dir / "localnames.json"));
}

// The clients feature's hook: named clients answer under the local domain with their PTR, are
// never saved in the file, keep a page CNAME's place, and an empty list takes them away.
TEST(LocalNamesStore, PublishedClients) {
    TempDir dir;
    LogCapture log;
    LocalNamesStore store;
    store.initialize(dir / "localnames.json", "");
    // The user's own CNAME at nas.home.arpa. The file text is saved so the test can show that
    // publishing clients never rewrites it.
    ASSERT_FALSE(store.addRecord(rec("nas.home.arpa", "CNAME", "box.home.arpa")));
    const std::string saved = sv::testing::readAll(dir / "localnames.json");

    // The domain comes in mixed case with a final dot, and the lookups below use lower case
    // without it. Of the four clients, bad.name is refused and logged, so the count is 3. nas is
    // counted even though its name keeps answering the user's CNAME.
    EXPECT_EQ(store.setPublishedClients("Home.Arpa.", {{"Laptop", "192.168.1.30"},
                                                       {"phone", "fd00::31"},
                                                       {"bad.name", "192.168.1.32"},
                                                       {"nas", "192.168.1.33"}}),
              3u);
    EXPECT_EQ(verdictOf(store, "laptop.home.arpa"), LocalVerdict::Records);
    EXPECT_EQ(verdictOf(store, "phone.home.arpa"), LocalVerdict::Records);
    // Laptop's IPv4 address also gets its reverse name.
    EXPECT_EQ(verdictOf(store, "30.1.168.192.in-addr.arpa"), LocalVerdict::Records);
    EXPECT_EQ(verdictOf(store, "bad.name.home.arpa"), LocalVerdict::None);
    // The user's CNAME keeps the name to itself: the published address for nas does not join it.
    LocalMatch nas = store.snapshot()->find("nas.home.arpa");
    ASSERT_EQ(nas.records.size(), 1u);
    EXPECT_EQ(nas.records[0].type, static_cast<uint16_t>(RecordType::CNAME));
    EXPECT_TRUE(log.anyContains("Client bad.name is not published as a local name"));
    EXPECT_EQ(sv::testing::readAll(dir / "localnames.json"), saved);

    // An empty list removes every published client and returns 0.
    EXPECT_EQ(store.setPublishedClients("home.arpa", {}), 0u);
    EXPECT_EQ(verdictOf(store, "laptop.home.arpa"), LocalVerdict::None);
}

TEST(LocalNamesReader, FollowsTheStore) {
    TempDir dir;
    LogCapture log;
    LocalNamesStore store;
    store.initialize(dir / "localnames.json", "");
    // current hands back the same snapshot while the store is unchanged, and the new one after a
    // change.
    LocalNamesReader reader;
    EXPECT_TRUE(reader.current(store).empty());
    const LocalNames* first = &reader.current(store);
    EXPECT_EQ(&reader.current(store), first);  // no change, the same snapshot
    EXPECT_FALSE(store.addRecord(rec("nas", "A", "10.0.0.1")));
    EXPECT_EQ(reader.current(store).find("nas").verdict, LocalVerdict::Records);

    // One reader serves another store in turn (a worker of another server in the same process),
    // even one that has published as often.
    LocalNamesStore other;
    // other has never changed. The reader must give other's empty snapshot, then store's again,
    // and never one store's snapshot for the other.
    other.initialize(dir / "other.json", "");
    EXPECT_TRUE(reader.current(other).empty());
    EXPECT_EQ(reader.current(store).find("nas").verdict, LocalVerdict::Records);
}

}  // namespace
}  // namespace sv::localnames
