// An independent MQTT client for tests: it publishes what the code under test should receive and
// records what the code under test sends.
#pragma once

#include <mqtt/async_client.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/wait.h"

// The time is taken from the steady clock on arrival, so it serves to measure gaps between
// messages but cannot be compared with wall-clock times in a log.
struct ReceivedMessage {
    std::string topic;
    std::string payload;
    int qos;
    bool retained;
    std::chrono::steady_clock::time_point at;
};

class MqttPeer {
public:
    MqttPeer(const std::string& address, const std::string& client_id, const std::string& user = "",
             const std::string& password = "")
        : client_(address, client_id) {
        // Set before connecting, so that no message can arrive without a handler. The client
        // library calls it on a thread of its own, hence the lock.
        client_.set_message_callback([this](mqtt::const_message_ptr msg) {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back({msg->get_topic(), msg->get_payload_str(), msg->get_qos(),
                                 msg->is_retained(), std::chrono::steady_clock::now()});
        });
        mqtt::connect_options options;
        options.set_clean_session(true);
        if (!user.empty()) {
            options.set_user_name(user);
            options.set_password(password);
        }
        // Blocks until the broker answers; a refused connection throws out of the constructor.
        client_.connect(options)->wait();
    }
    ~MqttPeer() {
        try {
            if (client_.is_connected()) client_.disconnect()->wait();
        } catch (const mqtt::exception&) {
        }
    }

    void subscribe(const std::string& filter, int qos = 2) {
        // Returns once the broker has acknowledged, so what is published afterwards reaches this
        // peer.
        client_.subscribe(filter, qos)->wait();
    }
    void publish(const std::string& topic, const std::string& payload, int qos = 1,
                 bool retained = false) {
        client_.publish(topic, payload.data(), payload.size(), qos, retained)->wait();
    }

    // A copy made under the lock, so a test can walk it while the callback goes on appending.
    std::vector<ReceivedMessage> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    bool waitForCount(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // Counts everything since construction, not since this call: with 2 messages already in,
        // waiting for 3 needs just one more.
        return eventually([&] { return received().size() >= count; }, timeout);
    }

private:
    mqtt::async_client client_;
    std::mutex mutex_;
    std::vector<ReceivedMessage> received_;
};
