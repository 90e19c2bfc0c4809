#include "mqtt_used.h"

#include <exception>
#include <iostream>
#include <utility>

#include "mylog.h"

namespace {

void reportParseError(const std::string& topic, const std::exception& ex) {
    std::cerr << "在主题 \"" << topic << "\" 上发生JSON解析错误: " << ex.what() << std::endl;
}

}  // namespace

MqttTopicsHandler::MqttTopicsHandler(const std::string& broker_address,
                                     const std::string& client_id)
    : MqttController(broker_address, client_id) {
    worker_thread_ = std::thread(&MqttTopicsHandler::worker_thread_func, this);
}

MqttTopicsHandler::~MqttTopicsHandler() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stop_worker_ = true;
    }
    condition_.notify_one();
    if (worker_thread_.joinable()) {
        worker_thread_.join();
    }
}

void MqttTopicsHandler::InitBaseSubscription() {
    AddSubscription("ser/dev", SimpleJsonCallback([](const json& status) {
                        try {
                            MyLog::get()->info("[收到系统状态] {}", status.dump(2));
                        } catch (const std::exception& ex) {
                            MyLog::get()->warn("处理系统状态时出错: {}", ex.what());
                        }
                    }));
}

void MqttTopicsHandler::AddSubscription(const std::string& topic, JsonCallback callback) {
    if (active_subscriptions_.count(topic) != 0) {
        std::cerr << "警告：主题 \"" << topic << "\" 的订阅已存在，将被覆盖。" << std::endl;
    }
    MessageCallback wrapped_callback = wrap(callback);
    active_subscriptions_[topic] = std::move(callback);
    post_task([this, topic, wrapped_callback] {
        MyLog::get()->info("工作线程：正在执行订阅主题: {}", topic);
        issued_subscriptions_[topic] = wrapped_callback;
        MqttController::subscribe(topic, 1, wrapped_callback);
    });
}

MqttController::MessageCallback MqttTopicsHandler::wrap(JsonCallback callback) {
    return [callback = std::move(callback)](const std::string& message_topic,
                                            const std::string& payload) {
        if (payload.size() > kMaxPayloadBytes) {
            MyLog::get()->error("在主题 \"{}\" 上收到的消息过大 ({} 字节，上限 {} 字节)，已丢弃",
                                message_topic, payload.size(), kMaxPayloadBytes);
            return;
        }
        json value;
        try {
            value = json::parse(payload);
        } catch (const json::parse_error& ex) {
            reportParseError(message_topic, ex);
            return;
        } catch (const json::out_of_range& ex) {
            reportParseError(message_topic, ex);
            return;
        }
        try {
            callback(message_topic, value);
        } catch (const json::parse_error& ex) {
            reportParseError(message_topic, ex);
        }
    };
}

void MqttTopicsHandler::AddSubscription(const std::string& topic, SimpleJsonCallback callback) {
    JsonCallback full_callback = [callback](const std::string&, const json& value) {
        callback(value);
    };
    AddSubscription(topic, std::move(full_callback));
}

void MqttTopicsHandler::AddSubscriptions(const std::vector<std::string>& topics,
                                         const SimpleJsonCallback& common_callback) {
    for (const std::string& topic : topics) {
        AddSubscription(topic, common_callback);
    }
}

void MqttTopicsHandler::RemoveSubscription(const std::string& topic) {
    if (active_subscriptions_.erase(topic) == 0) {
        MyLog::get()->warn("无法移除订阅：主题 {} 未被订阅。", topic);
        return;
    }
    post_task([this, topic] {
        issued_subscriptions_.erase(topic);
        MqttController::unsubscribe(topic);
        MyLog::get()->info("工作线程：已取消订阅主题: {}", topic);
    });
}

void MqttTopicsHandler::PublishJson(const std::string& topic, const json& json_payload, int qos,
                                    bool retained) {
    try {
        publish(topic, json_payload.dump(), qos, retained);
    } catch (const std::exception& ex) {
        MyLog::get()->warn("向主题 {} 发布 JSON 失败: {}", topic, ex.what());
    }
}

void MqttTopicsHandler::RenewSubscriptions() {
    post_task([this] {
        for (const auto& [topic, callback] : issued_subscriptions_) {
            MyLog::get()->info("工作线程：正在执行订阅主题: {}", topic);
            MqttController::subscribe(topic, 1, callback);
        }
    });
}

void MqttTopicsHandler::post_task(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        task_queue_.push(std::move(task));
    }
    condition_.notify_one();
}

void MqttTopicsHandler::worker_thread_func() {
    while (!stop_worker_) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            condition_.wait(lock, [this] { return stop_worker_ || !task_queue_.empty(); });
            // Tasks still queued at a stop are dropped: they would talk to a closing client.
            if (stop_worker_) {
                return;
            }
            task = std::move(task_queue_.front());
            task_queue_.pop();
        }
        if (task) {
            task();
        }
    }
}
