// The service's only contact with the MQTT broker: one asynchronous client, a connected flag, and
// per-filter routing of arriving messages with the service's own wildcard matcher
// (topic_matches_sub). Apart from the constructor, no operation lets a library exception reach its
// caller; each reports it and returns. Only connect and disconnect wait for the broker. The
// library's threads run the notifications and every MessageCallback, one message at a time.
#pragma once

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tls_probe.h"

class MqttController {
public:
    using MessageCallback = std::function<void(const std::string&, const std::string&)>;
    using ConnectionSuccessCallback = std::function<void()>;
    using ConnectionLostCallback = std::function<void(const std::string&)>;

    // Prepares the client without connecting. Throws mqtt::exception for an address the library
    // refuses (an unknown scheme, for instance).
    MqttController(const std::string& broker_address, const std::string& client_id);
    // Disconnects (a bounded wait), stops automatic reconnection and waits for a message being
    // routed; no callback runs afterwards.
    ~MqttController();
    MqttController(const MqttController&) = delete;
    MqttController& operator=(const MqttController&) = delete;

    // True once connected (or when already connected); false when the attempt failed, which is
    // logged, or when `give_up` said so while waiting, which is not. `give_up` is asked every
    // 50 ms on the calling thread; without it the wait lasts as long as the library's own.
    bool connect(const std::string& username, const std::string& password, bool automatic_reconnect,
                 const std::function<bool()>& give_up = {});
    // Connects over TLS with these files; for an ssl:// or mqtts:// address, before connect. The
    // broker's certificate and its name are always verified, and TLS 1.2 is the oldest version
    // accepted. A failed TLS connect logs, besides the library's error, why the handshake
    // failed, in OpenSSL's words (see diagnoseTls).
    void setTls(const TlsFiles& files);
    // Waits at most kDisconnectWait for the broker; a broker that does not answer by then is
    // logged and left behind.
    void disconnect();
    // The connected flag: set by the connected notification (and by a successful connect), cleared
    // by a lost connection and by disconnect.
    bool isConnected() const;
    // Both setters must come before connect: the library's thread reads the callbacks without a
    // lock. The success callback runs after every connection, the first one and each automatic
    // reconnection; the lost callback gets the library's cause text.
    void setOnConnectSuccessCallback(ConnectionSuccessCallback cb);
    void setOnConnectionLostCallback(ConnectionLostCallback cb);
    // Records `callback` for the filter (replacing an earlier one) and asks the broker, without
    // waiting for its answer; refused, and only logged, while not connected. Must not be called
    // from a MessageCallback: routing holds the lock that these take.
    void subscribe(const std::string& topic, int qos, MessageCallback callback);
    // The same for several filters sharing one callback, in one request.
    void subscribe(const std::vector<std::string>& topics, int qos, MessageCallback callback);
    // Forgets the filter's callback and asks the broker, without waiting; as subscribe otherwise.
    void unsubscribe(const std::string& topic);
    // True when the library took the message; false when it was refused (no connection, a bad
    // QoS, a library error), which is reported on standard error. Never waits for delivery.
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retained);
    // The same, and `settled` hears of the message once the broker has acknowledged it (QoS 1)
    // or it failed, on the library's threads. `settled` must outlive the client. Holding the
    // library's delivery tokens instead makes every publish several times slower (paho.mqtt.cpp
    // 1.2, measured with a 10,000-device pass), so nothing here keeps them.
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retained,
                 mqtt::iaction_listener& settled);

    // Whether the message whose callbacks run on this thread right now came with the retained
    // flag: the broker kept it and sent it because we subscribed, so it is not news. False on
    // any thread outside a delivery.
    static bool deliveringRetained();

    // When the library handed us the message being routed right now; a default time point when
    // none is. A delivery that never ends means a callback is stuck.
    std::chrono::steady_clock::time_point deliveringSince() const;

    // A will for the connection: the broker publishes it (retained, QoS 1) when the connection
    // ends without our disconnect. Before connect. A broker that refuses the connection as not
    // authorised while a will is set is asked once more without it (logged): the will must
    // not keep the service from its broker.
    void setWill(const std::string& topic, const std::string& payload);
    // publish, then waits at most `wait` for the broker's acknowledgement; true when it came.
    bool publishAndWait(const std::string& topic, const std::string& payload, int qos,
                        bool retained, std::chrono::milliseconds wait);

    static constexpr std::chrono::seconds kDisconnectWait{2};

private:
    void logTlsFailure();
    mqtt::delivery_token_ptr send(const std::string& topic, const std::string& payload, int qos,
                                  bool retained, mqtt::iaction_listener* settled);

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

    std::string address_;
    std::string will_topic_;
    std::string will_payload_;
    std::atomic<std::chrono::steady_clock::rep> delivering_since_{0};
    bool tls_ = false;
    TlsFiles tls_files_;
    std::unique_ptr<mqtt::async_client> client_;
    CallbackHandler callback_handler_;
    std::atomic<bool> is_connected_{false};
    // Set when a disconnect was given up; the destructor then leaves the client alone.
    bool abandoned_ = false;
    std::unordered_map<std::string, MessageCallback> topic_callbacks_;
    std::mutex callbacks_mutex_;
    ConnectionSuccessCallback on_connect_success_cb_;
    ConnectionLostCallback on_connection_lost_cb_;
};
