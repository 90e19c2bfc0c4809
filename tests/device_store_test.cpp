// The device store on its own: ids are data whatever bytes they hold, the dispatch order is kept,
// files that are not ours are refused and left as they were, one service at a time holds a file,
// and a file removed under a running store is made again from the list.
#include "device_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using Access = DeviceStore::Access;

std::vector<StoredDevice> reopened(const std::string& path) {
    DeviceStore store(path, Access::ReadOnly);
    return store.load();
}

// Runs SQL on a file with SQLite itself, as another program would.
void sqlite(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

TEST(DeviceStore, HostileIdsAreStoredAndRestoredByteForByte) {
    TempDir dir;
    const std::vector<StoredDevice> devices{
        {"app2dev/a'); DROP TABLE devices;--", 1, 2},
        {"app2dev/\"quoted\" and 'single'", 3, 4},
        {"app2dev/100% _like_ %", 5, 6},
        {std::string("app2dev/nul\0inside", 18), 7, 8},
        {"app2dev/" + std::string(64 * 1024, 'x'), 9, 10},
        {"", 11, 12},
        {"app2dev/\xff\xfe not UTF-8", -1, 2147483647},
        {"app2dev/设备-π", 0, 0},
    };
    {
        DeviceStore store(dir / "devices.db", Access::Service);
        for (const auto& device : devices) store.put(device.id, device.interval, device.run);
    }
    EXPECT_EQ(reopened(dir / "devices.db"), devices);
    DeviceStore store(dir / "devices.db", Access::Service);
    EXPECT_EQ(store.load(), devices);
    for (const auto& device : devices) store.remove(device.id);
    EXPECT_TRUE(store.load().empty()) << "each id matched itself exactly, and only itself";
}

TEST(DeviceStore, KeepsTheListsOrderThroughChangesRemovalsAndReturns) {
    TempDir dir;
    DeviceStore store(dir / "devices.db", Access::Service);
    store.put("a", 1, 1);
    store.put("b", 2, 2);
    store.put("c", 3, 3);
    store.put("a", 10, 11);  // a change keeps the device's place
    store.remove("b");
    store.remove("never-stored");
    store.put("b", 4, 4);  // back after removal: at the end
    store.remove("c");     // the last one: the next new id must still go after b
    store.put("d", 5, 5);
    const std::vector<StoredDevice> expected{{"a", 10, 11}, {"b", 4, 4}, {"d", 5, 5}};
    EXPECT_EQ(store.load(), expected);
    EXPECT_EQ(reopened(dir / "devices.db"), expected);

    store.replaceAll({{"z", 1, 1}, {"a", 2, 2}});
    EXPECT_EQ(reopened(dir / "devices.db"), (std::vector<StoredDevice>{{"z", 1, 1}, {"a", 2, 2}}));
}

TEST(DeviceStore, NewFileAndFoldersAreMadeWithTheSchemaVersion) {
    TempDir dir;
    const std::string path = dir / "state/deeper/devices.db";
    { DeviceStore store(path, Access::Service); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), DeviceStore::kSchemaVersion);
    sqlite3_finalize(statement);
    sqlite3_close(db);

    // An empty file (made by `touch`, say) is an empty database: it becomes a store.
    writeFile(dir / "empty.db", "");
    EXPECT_TRUE(reopened(dir / "empty.db").empty());
    DeviceStore store(dir / "empty.db", Access::Service);
    store.put("x", 1, 2);
    EXPECT_EQ(reopened(dir / "empty.db"), (std::vector<StoredDevice>{{"x", 1, 2}}));
}

// A file that the store refuses is never started empty and overwritten: its bytes stay as they
// were, and the reason says what is wrong with it.
TEST(DeviceStore, FilesThatAreNotOursAreRefusedAndLeftAsTheyWere) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"text", [](const std::string& path) { writeFile(path, "id,interval\npump1,30\n"); },
         "不是 SQLite 数据库"},
        {"foreign",
         [](const std::string& path) {
             sqlite(path,
                    "CREATE TABLE customers (name TEXT); INSERT INTO customers VALUES ('x');");
         },
         "不是 corvane-master 的设备存储"},
        {"newer",
         [](const std::string& path) {
             sqlite(path,
                    "CREATE TABLE devices (seq INTEGER PRIMARY KEY, id BLOB, interval_t "
                    "INTEGER, run_t INTEGER, zone TEXT); PRAGMA user_version = 2;");
         },
         "架构版本 2 比本程序支持的版本 1 新"},
        {"wrong-table",
         [](const std::string& path) {
             sqlite(path, "CREATE TABLE devices (name TEXT); PRAGMA user_version = 1;");
         },
         "表结构与架构版本不符"},
        {"corrupt",
         [](const std::string& path) {
             {
                 DeviceStore store(path, Access::Service);
                 std::vector<StoredDevice> many;
                 for (int i = 0; i < 500; ++i) many.push_back({"dev-" + std::to_string(i), i, i});
                 store.replaceAll(many);
             }
             std::string bytes = readFile(path);
             ASSERT_GT(bytes.size(), 3u * 4096);
             // Pages 2 and 3: the table's and the index's tree pages.
             for (std::size_t i = 4096; i < 3 * 4096; ++i) bytes[i] = static_cast<char>(0xa5);
             writeFile(path, bytes);
         },
         "文件已损坏"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::string(c.name) + ".db");
        c.make(path);
        const std::string before = readFile(path);
        for (Access access : {Access::Service, Access::ReadOnly}) {
            try {
                DeviceStore store(path, access);
                ADD_FAILURE() << "opened";
            } catch (const StoreError& ex) {
                EXPECT_NE(std::string(ex.what()).find(c.reason), std::string::npos) << ex.what();
            }
            // A reader of a file in WAL mode may leave SQLite's empty side files; the service's
            // refusal must not even have switched the journal.
            if (access == Access::Service) {
                EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
            }
        }
        EXPECT_TRUE(readFile(path) == before) << "the file was changed";
    }
}

TEST(DeviceStore, OneServiceAtATimeWhileReadersStillRead) {
    TempDir dir;
    const std::string path = dir / "devices.db";
    {
        DeviceStore first(path, Access::Service);
        first.put("kept", 1, 2);
        try {
            DeviceStore second(path, Access::Service);
            ADD_FAILURE() << "a second service opened the same file";
        } catch (const StoreError& ex) {
            EXPECT_NE(std::string(ex.what()).find("已被另一个进程锁定"), std::string::npos)
                << ex.what();
        }
        // The refused open must not have taken the first one's locks with it.
        first.put("after", 3, 4);
        EXPECT_EQ(reopened(path), (std::vector<StoredDevice>{{"kept", 1, 2}, {"after", 3, 4}}));
    }
    DeviceStore next(path, Access::Service);
    EXPECT_EQ(next.load().size(), 2u);
}

TEST(DeviceStore, ReadersNeedAnExistingFileAndCannotWrite) {
    TempDir dir;
    EXPECT_THROW(DeviceStore(dir / "missing.db", Access::ReadOnly), StoreError);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
    { DeviceStore store(dir / "devices.db", Access::Service); }
    DeviceStore reader(dir / "devices.db", Access::ReadOnly);
    EXPECT_THROW(reader.put("x", 1, 1), StoreError);
    EXPECT_THROW(reader.remove("x"), StoreError);
}

TEST(DeviceStore, AFileRemovedUnderTheStoreFailsWritesThenIsMadeAgainWhole) {
    TempDir dir;
    const std::string path = dir / "devices.db";
    DeviceStore store(path, Access::Service);
    store.put("a", 1, 1);
    std::filesystem::remove(path);
    EXPECT_THROW(store.put("b", 2, 2), StoreError) << "a write into a file no longer there";
    store.replaceAll({{"a", 1, 1}, {"b", 2, 2}});
    EXPECT_EQ(reopened(path), (std::vector<StoredDevice>{{"a", 1, 1}, {"b", 2, 2}}));
    store.put("c", 3, 3);
    EXPECT_EQ(reopened(path).size(), 3u);
    // The new file is locked as the first was.
    EXPECT_THROW(DeviceStore(path, Access::Service), StoreError);
}

}  // namespace
