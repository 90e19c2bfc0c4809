#include "device_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// The one table: `seq` is the dispatch order (a new row takes the highest plus one, so an id
// stored again after its removal goes to the end, as in the list), `id` the topic's bytes.
const char* const kSchema =
    "CREATE TABLE devices ("
    " seq INTEGER PRIMARY KEY,"
    " id BLOB NOT NULL UNIQUE,"
    " interval_t INTEGER NOT NULL,"
    " run_t INTEGER NOT NULL);";

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

DeviceStore::DeviceStore(const std::string& path, Access access) : path_(path), access_(access) {
    try {
        open();
    } catch (...) {
        close();
        throw;
    }
}

DeviceStore::~DeviceStore() { close(); }

void DeviceStore::open() {
    if (access_ == Access::Service) {
        const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
        std::error_code ec;
        if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
            std::filesystem::create_directories(parent, ec);
            if (ec) throw StoreError("无法创建所在目录: " + ec.message());
        }
        // The lock is ours, not SQLite's (whose locks come and go with each transaction): it
        // lasts as long as the store, and readers never take it. It is released only after
        // SQLite has closed the file, because closing any descriptor of a file drops every
        // POSIX lock that this process holds on it, SQLite's included.
        lock_fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (lock_fd_ < 0) throw StoreError(systemError("无法打开"));
        if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                throw StoreError("文件已被另一个进程锁定 (另一个 corvane-master 正在使用它)");
            }
            throw StoreError(systemError("无法锁定"));
        }
        struct stat info {};
        if (::fstat(lock_fd_, &info) != 0) throw StoreError(systemError("无法读取文件信息"));
        if (!S_ISREG(info.st_mode)) throw StoreError("不是普通文件");
        device_ = info.st_dev;
        inode_ = info.st_ino;
    } else {
        struct stat info {};
        if (::stat(path_.c_str(), &info) != 0) throw StoreError(systemError("无法打开"));
        if (!S_ISREG(info.st_mode)) throw StoreError("不是普通文件");
    }

    const int flags = access_ == Access::Service ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    const int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) fail("无法打开", rc);
    sqlite3_extended_result_codes(db_, 1);
    // A reader that is checkpointing may hold the file briefly; wait for it rather than fail.
    sqlite3_busy_timeout(db_, 5000);
    check();
    if (access_ == Access::Service) {
        // Only now, with the file known to be ours: switching the journal writes to it.
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = NORMAL");
    }
    prepare();
}

void DeviceStore::close() {
    for (sqlite3_stmt** statement : {&put_, &remove_, &select_}) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

// Decides, by reading only, whether the file is a store of ours; a new or empty file becomes one.
void DeviceStore::check() {
    sqlite3_stmt* statement = nullptr;
    auto scalar = [&](const char* sql, const char* what) -> sqlite3_int64 {
        int rc = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(statement);
        if (rc != SQLITE_ROW) {
            sqlite3_finalize(statement);
            if ((rc & 0xff) == SQLITE_NOTADB) throw StoreError("不是 SQLite 数据库");
            if ((rc & 0xff) == SQLITE_CORRUPT) fail("文件已损坏", rc);
            fail(what, rc);
        }
        const sqlite3_int64 value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    };
    const sqlite3_int64 version = scalar("PRAGMA user_version", "无法读取架构版本");
    const sqlite3_int64 objects = scalar("SELECT count(*) FROM sqlite_master", "无法读取表目录");
    if (version == 0 && objects == 0) {
        if (access_ == Access::Service) createSchema();
        return;
    }
    if (version == 0) {
        throw StoreError("不是 corvane-master 的设备存储 (其中已有别的表，且没有架构版本)");
    }
    if (version > kSchemaVersion) {
        throw StoreError("架构版本 " + std::to_string(version) + " 比本程序支持的版本 " +
                         std::to_string(kSchemaVersion) + " 新，请使用更新的 corvane-master");
    }
    if (version < 0) {
        throw StoreError("未知的架构版本 " + std::to_string(version));
    }
    int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &statement, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW) {
        sqlite3_finalize(statement);
        fail("文件已损坏", rc);
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const std::string verdict = text != nullptr ? text : "";
    sqlite3_finalize(statement);
    if (verdict != "ok") throw StoreError("文件已损坏: " + verdict);
    // The table must be the one this version reads and writes.
    rc = sqlite3_prepare_v2(db_, "SELECT seq, id, interval_t, run_t FROM devices LIMIT 0", -1,
                            &statement, nullptr);
    sqlite3_finalize(statement);
    if (rc != SQLITE_OK) fail("表结构与架构版本不符", rc);
}

void DeviceStore::createSchema() {
    exec("BEGIN IMMEDIATE");
    try {
        exec(kSchema);
        exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void DeviceStore::prepare() {
    auto make = [&](const char* sql, sqlite3_stmt** statement) {
        const int rc =
            sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr);
        if (rc != SQLITE_OK) fail("表结构与架构版本不符", rc);
    };
    // An empty file opened for reading has no table yet: it simply holds no devices.
    sqlite3_int64 tables = 0;
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &statement,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            tables = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    if (tables == 0 && access_ == Access::ReadOnly) return;
    make("SELECT id, interval_t, run_t FROM devices ORDER BY seq", &select_);
    if (access_ == Access::ReadOnly) return;
    make(
        "INSERT INTO devices (id, interval_t, run_t) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (id) DO UPDATE SET interval_t = excluded.interval_t, run_t = excluded.run_t",
        &put_);
    make("DELETE FROM devices WHERE id = ?1", &remove_);
}

void DeviceStore::exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        const std::string text = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        if ((rc & 0xff) == SQLITE_CORRUPT) throw StoreError("文件已损坏: " + text);
        throw StoreError(text);
    }
}

void DeviceStore::fail(const std::string& what, int code) const {
    const char* detail = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    throw StoreError(what + ": " + detail);
}

std::vector<StoredDevice> DeviceStore::load() {
    std::vector<StoredDevice> devices;
    if (select_ == nullptr) return devices;
    sqlite3_reset(select_);
    int rc;
    while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(select_, 0));
        const int size = sqlite3_column_bytes(select_, 0);
        devices.push_back({std::string(bytes != nullptr ? bytes : "", static_cast<size_t>(size)),
                           sqlite3_column_int(select_, 1), sqlite3_column_int(select_, 2)});
    }
    sqlite3_reset(select_);
    if (rc != SQLITE_DONE) fail("无法读取设备", rc);
    return devices;
}

void DeviceStore::put(const std::string& id, int interval, int run) {
    if (put_ == nullptr)
        throw StoreError(db_ == nullptr ? "设备存储未打开" : "设备存储以只读方式打开");
    if (fileWasReplaced()) throw StoreError("文件已被删除或替换");
    insert(id, interval, run);
}

void DeviceStore::insert(const std::string& id, int interval, int run) {
    sqlite3_reset(put_);
    sqlite3_bind_blob(put_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int(put_, 2, interval);
    sqlite3_bind_int(put_, 3, run);
    const int rc = sqlite3_step(put_);
    sqlite3_reset(put_);
    sqlite3_clear_bindings(put_);
    if (rc != SQLITE_DONE) fail("写入失败", rc);
}

void DeviceStore::remove(const std::string& id) {
    if (remove_ == nullptr) {
        throw StoreError(db_ == nullptr ? "设备存储未打开" : "设备存储以只读方式打开");
    }
    if (fileWasReplaced()) throw StoreError("文件已被删除或替换");
    sqlite3_reset(remove_);
    sqlite3_bind_blob(remove_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(remove_);
    sqlite3_reset(remove_);
    sqlite3_clear_bindings(remove_);
    if (rc != SQLITE_DONE) fail("删除失败", rc);
}

bool DeviceStore::fileWasReplaced() const {
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) return true;
    return info.st_dev != device_ || info.st_ino != inode_;
}

void DeviceStore::replaceAll(const std::vector<StoredDevice>& devices) {
    if (access_ != Access::Service) throw StoreError("设备存储以只读方式打开");
    if (db_ == nullptr || fileWasReplaced()) {
        // SQLite goes on writing into a file that is no longer at the path (and then refuses);
        // the list is what the service serves, so a new file is made from it. A journal left
        // beside a removed file belongs to the old one and must not be applied to the new.
        close();
        struct stat info {};
        if (::stat(path_.c_str(), &info) != 0 && errno == ENOENT) {
            ::unlink((path_ + "-wal").c_str());
            ::unlink((path_ + "-shm").c_str());
        }
        open();
    }
    exec("BEGIN IMMEDIATE");
    try {
        exec("DELETE FROM devices");
        for (const StoredDevice& device : devices) insert(device.id, device.interval, device.run);
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}
