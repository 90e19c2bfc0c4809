// The registry of controlled devices: a singly linked list in insertion order, keyed by device id.
// Every operation reports its outcome through the process-wide logger. The list takes no lock:
// callers that share one list between threads serialise every use, walks over `next` included.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct DeviceNode {
    DeviceNode(const std::string& id, int cool, int usage);

    std::string deviceId;
    int coolDownTime;
    int usageTime;
    std::unique_ptr<DeviceNode> next;
};

class DeviceList {
public:
    DeviceList();
    ~DeviceList();
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    void addDevice(const std::string& id, int coolDown, int usage);
    bool deleteDevice(const std::string& id);
    bool modifyDevice(const std::string& id, int newCoolDown, int newUsage);
    void displayAllDevices() const;
    const DeviceNode* getHead() const;
    bool findDevice(const std::string& id) const;
    std::size_t size() const { return places_.size(); }
    // Whether `id` is listed, without a log record.
    bool contains(const std::string& id) const;
    // Appends a device loaded from the store, without a log record (a start-up with a large
    // fleet logs one line, not one per device). False, and nothing added, for a listed id.
    bool restoreDevice(const std::string& id, int coolDown, int usage);

private:
    // Where a node sits: the node and the one before it (null for the head), so that a lookup
    // and an unlink need no walk however long the fleet.
    struct Place {
        DeviceNode* node;
        DeviceNode* previous;
    };

    DeviceNode* search(const std::string& id) const;

    std::unique_ptr<DeviceNode> head_;
    DeviceNode* tail_ = nullptr;
    // Keys view the nodes' own deviceId, which never changes while the node is listed.
    std::unordered_map<std::string_view, Place> places_;
};
