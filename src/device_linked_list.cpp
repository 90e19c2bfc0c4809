#include "device_linked_list.h"

#include <utility>

#include "mylog.h"

DeviceNode::DeviceNode(const std::string& id, int cool, int usage)
    : deviceId(id), coolDownTime(cool), usageTime(usage) {}

DeviceList::DeviceList() = default;

// Unlinks one node at a time: letting the unique_ptr chain unwind by itself would recurse once
// per node and overflow the stack on a long list.
DeviceList::~DeviceList() {
    while (head) {
        head = std::move(head->next);
    }
}

DeviceNode* DeviceList::search(const std::string& id) const {
    auto found = places.find(id);
    return found == places.end() ? nullptr : found->second.node;
}

// Records are handed to the logger as finished text, so braces in a device id stay as they are.
void DeviceList::addDevice(const std::string& id, int coolDown, int usage) {
    auto& log = MyLog::get();
    if (search(id) != nullptr) {
        log->warn("错误: 设备 " + id + " 已存在，无法重复添加。");
        return;
    }
    auto node = std::make_unique<DeviceNode>(id, coolDown, usage);
    DeviceNode* added = node.get();
    places.emplace(added->deviceId, Place{added, tail});
    if (!head) {
        head = std::move(node);
    } else {
        tail->next = std::move(node);
    }
    tail = added;
    log->info("设备 " + id + " 添加成功！");
}

bool DeviceList::deleteDevice(const std::string& id) {
    auto& log = MyLog::get();
    if (!head) {
        log->warn("链表为空，无法删除！");
        return false;
    }
    auto found = places.find(id);
    if (found != places.end()) {
        auto [node, previous] = found->second;
        std::unique_ptr<DeviceNode>& owner = previous ? previous->next : head;
        if (node == tail) {
            tail = previous;
        } else {
            places.at(node->next->deviceId).previous = previous;
        }
        // Built first: `id` may be the very node's deviceId, which goes with the node.
        std::string removed = "设备 " + id + " 删除成功！";
        // The key views the node's own id, so it goes before the node does.
        places.erase(found);
        // Moving the successor into the owning link releases the node itself.
        owner = std::move(node->next);
        log->info(removed);
        return true;
    }
    log->warn("未找到设备 " + id);
    return false;
}

bool DeviceList::modifyDevice(const std::string& id, int newCoolDown, int newUsage) {
    auto& log = MyLog::get();
    DeviceNode* node = search(id);
    if (node == nullptr) {
        log->warn("未找到设备 " + id + "，修改失败。");
        return false;
    }
    node->coolDownTime = newCoolDown;
    node->usageTime = newUsage;
    log->info("设备 " + id + " 修改成功！");
    return true;
}

void DeviceList::displayAllDevices() const {
    auto& log = MyLog::get();
    if (!head) {
        log->info("链表中没有设备信息！");
        return;
    }
    log->info("\n========== 所有设备信息 ==========");
    log->info("设备号\t\t\t冷却时间(秒)\t使用时间(秒)");
    log->info(std::string(59, '-'));
    for (const DeviceNode* node = head.get(); node != nullptr; node = node->next.get()) {
        log->info(node->deviceId + "\t" + std::to_string(node->coolDownTime) + "\t\t" +
                  std::to_string(node->usageTime));
    }
    log->info(std::string(59, '='));
}

const DeviceNode* DeviceList::getHead() const { return head.get(); }

bool DeviceList::findDevice(const std::string& id) const {
    auto& log = MyLog::get();
    const DeviceNode* node = search(id);
    if (node == nullptr) {
        log->warn("未找到设备 " + id);
        return false;
    }
    log->info(">> 找到设备 " + id + " 的信息：");
    log->info("   设备号: " + node->deviceId + "\n" +
              "   冷却时间: " + std::to_string(node->coolDownTime) + "秒\n" +
              "   使用时间: " + std::to_string(node->usageTime) + "秒");
    return true;
}
