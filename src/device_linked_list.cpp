#include "device_linked_list.h"

#include <utility>

#include "mylog.h"

DeviceNode::DeviceNode(const std::string& id, int cool, int usage)
    : deviceId(id), coolDownTime(cool), usageTime(usage) {}

DeviceList::DeviceList() = default;

// Unlinks one node at a time: letting the unique_ptr chain unwind by itself would recurse once
// per node and overflow the stack on a long list.
DeviceList::~DeviceList() {
    while (head_) {
        head_ = std::move(head_->next);
    }
}

DeviceNode* DeviceList::search(const std::string& id) const {
    auto found = places_.find(id);
    return found == places_.end() ? nullptr : found->second.node;
}

bool DeviceList::contains(const std::string& id) const { return search(id) != nullptr; }

bool DeviceList::restoreDevice(const std::string& id, int coolDown, int usage) {
    if (search(id) != nullptr) {
        return false;
    }
    auto node = std::make_unique<DeviceNode>(id, coolDown, usage);
    DeviceNode* added = node.get();
    places_.emplace(added->deviceId, Place{added, tail_});
    if (!head_) {
        head_ = std::move(node);
    } else {
        tail_->next = std::move(node);
    }
    tail_ = added;
    return true;
}

// Records are handed to the logger as finished text, so braces in a device id stay as they are.
void DeviceList::addDevice(const std::string& id, int coolDown, int usage) {
    auto& log = MyLog::get();
    if (!restoreDevice(id, coolDown, usage)) {
        log->warn("错误: 设备 " + id + " 已存在，无法重复添加。");
        return;
    }
    log->info("设备 " + id + " 添加成功！");
}

bool DeviceList::deleteDevice(const std::string& id) {
    auto& log = MyLog::get();
    if (!head_) {
        log->warn("链表为空，无法删除！");
        return false;
    }
    auto found = places_.find(id);
    if (found != places_.end()) {
        auto [node, previous] = found->second;
        std::unique_ptr<DeviceNode>& owner = previous ? previous->next : head_;
        if (node == tail_) {
            tail_ = previous;
        } else {
            places_.at(node->next->deviceId).previous = previous;
        }
        // Built first: `id` may be the very node's deviceId, which goes with the node.
        std::string removed = "设备 " + id + " 删除成功！";
        // The key views the node's own id, so it goes before the node does.
        places_.erase(found);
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
    if (!head_) {
        log->info("链表中没有设备信息！");
        return;
    }
    log->info("\n========== 所有设备信息 ==========");
    log->info("设备号\t\t\t冷却时间(秒)\t使用时间(秒)");
    log->info(std::string(59, '-'));
    for (const DeviceNode* node = head_.get(); node != nullptr; node = node->next.get()) {
        log->info(node->deviceId + "\t" + std::to_string(node->coolDownTime) + "\t\t" +
                  std::to_string(node->usageTime));
    }
    log->info(std::string(59, '='));
}

const DeviceNode* DeviceList::getHead() const { return head_.get(); }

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
