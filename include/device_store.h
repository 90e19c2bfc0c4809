// The device list kept on disk: an SQLite database with one table of devices in dispatch order,
// so that a restart, an upgrade or a reboot does not make the master forget its fleet.
//
// The service opens the store for writing and holds an exclusive lock on the file for as long as
// the store is open, so a second service on the same file is refused; readers (corvane-ctl) open
// it read-only and take no lock. Every statement is prepared once with bound parameters: a device
// id is stored as the bytes it has, never as SQL text. Writes are committed before they return,
// in WAL mode with synchronous=NORMAL: a committed change survives a crash of the process, and a
// power cut can lose at most the last moments, never the file.
//
// Not thread-safe: one thread at a time uses a store.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

struct StoredDevice {
    std::string id;  // the device's topic, as the list keys it
    int interval;    // the list's coolDownTime
    int run;         // the list's usageTime

    bool operator==(const StoredDevice& other) const {
        return id == other.id && interval == other.interval && run == other.run;
    }
};

// Why a store cannot be opened or written; what() is the reason, without the file's name.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DeviceStore {
public:
    // The schema this program writes; a file with a newer one is refused, never rewritten.
    static constexpr int kSchemaVersion = 1;

    enum class Access {
        Service,   // read-write, created when missing (with its folders), exclusively locked
        ReadOnly,  // an existing file, read only, no lock
    };

    // Opens the store at `path`. Throws StoreError when the file is not a database, is corrupt,
    // belongs to something else, has a newer schema, is locked by another service, or cannot be
    // opened; the file is then left as it was.
    DeviceStore(const std::string& path, Access access);
    ~DeviceStore();
    DeviceStore(const DeviceStore&) = delete;
    DeviceStore& operator=(const DeviceStore&) = delete;

    const std::string& path() const { return path_; }

    // Every stored device, in dispatch order.
    std::vector<StoredDevice> load();

    // Stores a device: a new id goes to the end, a known one keeps its place with the new times.
    // Committed when it returns; throws StoreError with SQLite's message when the write fails.
    void put(const std::string& id, int interval, int run);
    // Removes a device (nothing when it is not stored). Committed, or StoreError.
    void remove(const std::string& id);
    // Replaces every stored device with `devices`, in their order, in one transaction. When the
    // file was removed or replaced since it was opened, a new one is made at the path first.
    void replaceAll(const std::vector<StoredDevice>& devices);

private:
    void open();
    void close();
    void check();
    void createSchema();
    void prepare();
    void exec(const char* sql);
    [[noreturn]] void fail(const std::string& what, int code) const;
    bool fileWasReplaced() const;
    void insert(const std::string& id, int interval, int run);

    std::string path_;
    Access access_;
    sqlite3* db_ = nullptr;
    int lock_fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    sqlite3_stmt* put_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
};
