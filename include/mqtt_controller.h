// The service's only contact with the MQTT broker: one asynchronous client, a connected flag, and
// per-filter routing of arriving messages with the controller's own wildcard matcher. No operation
// lets a library exception reach its caller; each reports it and returns. Only connect and
// disconnect wait for the broker.
#pragma once

#include <mqtt/async_client.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class MqttController {
public:
    using MessageCallback = std::function<void(const std::string&, const std::string&)>;
    using ConnectionSuccessCallback = std::function<void()>;
    using ConnectionLostCallback = std::function<void(const std::string&)>;

    MqttController(const std::string& broker_address, const std::string& client_id);
    ~MqttController();
    MqttController(const MqttController&) = delete;
    MqttController& operator=(const MqttController&) = delete;

    bool connect(const std::string& username, const std::string& password,
                 bool automatic_reconnect);
    void disconnect();
    bool isConnected() const;
    void setOnConnectSuccessCallback(ConnectionSuccessCallback cb);
    void setOnConnectionLostCallback(ConnectionLostCallback cb);
    void subscribe(const std::string& topic, int qos, MessageCallback callback);
    void subscribe(const std::vector<std::string>& topics, int qos, MessageCallback callback);
    void unsubscribe(const std::string& topic);
    void publish(const std::string& topic, const std::string& payload, int qos, bool retained);

private:
    class CallbackHandler : public virtual mqtt::callback {
    public:
        explicit CallbackHandler(MqttController& controller);
        ~CallbackHandler() override = default;
        void connected(const std::string& cause) override;
        void connection_lost(const std::string& cause) override;
        void message_arrived(mqtt::const_message_ptr msg) override;

    private:
        MqttController& controller_;
    };

    friend class TopicMatcher;

    static bool topic_matches_sub(const std::string& sub, const std::string& topic);

    std::unique_ptr<mqtt::async_client> client_;
    CallbackHandler callback_handler_;
    std::atomic<bool> is_connected_{false};
    std::unordered_map<std::string, MessageCallback> topic_callbacks_;
    std::mutex callbacks_mutex_;
    ConnectionSuccessCallback on_connect_success_cb_;
    ConnectionLostCallback on_connection_lost_cb_;
};

// Exposes the controller's filter matcher to tests and tools without making it public API.
class TopicMatcher {
public:
    static bool matches(const std::string& sub, const std::string& topic) {
        return MqttController::topic_matches_sub(sub, topic);
    }
};
