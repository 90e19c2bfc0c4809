// The MQTT client object the service holds: an MqttController that delivers payloads parsed as
// JSON and carries out subscription changes on a worker thread of its own. Registration and
// removal only record the change and queue it; the destructor stops the worker (dropping tasks
// still queued) before the controller disconnects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mqtt_controller.h"

using json = nlohmann::json;

class MqttTopicsHandler : public MqttController {
public:
    using JsonCallback = std::function<void(const std::string&, const json&)>;
    using SimpleJsonCallback = std::function<void(const json&)>;

    // Payloads longer than this are refused with one error line before they are parsed: parsed,
    // JSON takes up to twenty times its text in memory. Far above any real message (a device
    // registration is about 120 bytes, one with the longest possible id about 64 KiB).
    static constexpr std::size_t kMaxPayloadBytes = 1024 * 1024;

    // Starts the worker; throws as MqttController's constructor does.
    MqttTopicsHandler(const std::string& broker_address, const std::string& client_id);
    // Stops the worker, dropping what is still queued, then the controller disconnects.
    ~MqttTopicsHandler();
    MqttTopicsHandler(const MqttTopicsHandler&) = delete;
    MqttTopicsHandler& operator=(const MqttTopicsHandler&) = delete;

    // Subscribes "ser/dev", whose status messages are logged indented.
    void InitBaseSubscription();
    // Records `callback` for the topic (warning on standard error when it replaces one) and
    // queues the broker subscription, QoS 1, on the worker; returns before it is issued. Every
    // message on the topic whose payload parses as JSON reaches the callback on the library's
    // delivery thread; one that does not is reported on standard error, one over
    // kMaxPayloadBytes in the log, and neither reaches it. Call after connect: the worker's
    // subscription is refused while not connected.
    void AddSubscription(const std::string& topic, JsonCallback callback);
    void AddSubscription(const std::string& topic, SimpleJsonCallback callback);
    void AddSubscriptions(const std::vector<std::string>& topics,
                          const SimpleJsonCallback& common_callback);
    // Forgets the topic and queues the unsubscription on the worker; an unknown topic only warns.
    void RemoveSubscription(const std::string& topic);
    // Publishes the compact text of `json_payload` as publish does; a value that cannot be
    // serialised (text that is not UTF-8) is logged as a warning instead.
    void PublishJson(const std::string& topic, const json& json_payload, int qos, bool retained);
    // Queues, on the worker, a new broker subscription for every topic the worker has subscribed
    // and not unsubscribed. A clean-session broker forgets them whenever the connection drops;
    // this is what a reconnection notification calls. No overwrite warning: nothing changes here.
    void RenewSubscriptions();

private:
    friend class JsonDelivery;

    // The MessageCallback that parses a payload and hands the value to `callback`. It holds no
    // reference to the handler, so delivery never touches the handler's own members.
    static MessageCallback wrap(JsonCallback callback);
    void post_task(std::function<void()> task);
    void worker_thread_func();

    std::unordered_map<std::string, JsonCallback> active_subscriptions_;
    std::queue<std::function<void()>> task_queue_;
    std::mutex queue_mutex_;
    std::condition_variable condition_;
    std::thread worker_thread_;
    std::atomic<bool> stop_worker_{false};
    // What the worker has asked the broker for; touched by worker tasks only, so it needs no lock.
    std::unordered_map<std::string, MessageCallback> issued_subscriptions_;
};

// Exposes the JSON delivery path (payload bytes in, parsed value or parse-error line out) to tests
// and fuzzers without a broker.
class JsonDelivery {
public:
    static MqttController::MessageCallback wrap(MqttTopicsHandler::JsonCallback callback) {
        return MqttTopicsHandler::wrap(std::move(callback));
    }
};
