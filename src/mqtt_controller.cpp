#include "mqtt_controller.h"

#include <chrono>
#include <iostream>
#include <utility>

#include "mylog.h"
#include "topic_names.h"

namespace {

// The library refuses a publish while this many messages are still waiting in the client to go
// out. Its default of 100 is below the dispatch's window (kDispatchWindow, 200), all of which may
// be waiting at once, with a status message besides; so it is set far above that. The window is
// what bounds the pile, and publishing while disconnected stays refused.
constexpr int kMaxQueuedPublishes = 1'000'000;

mqtt::create_options createOptions() {
    mqtt::create_options options;
    options.set_max_buffered_messages(kMaxQueuedPublishes);
    return options;
}

// Set while message_arrived routes a message, for the callbacks it calls on the same thread.
thread_local bool t_delivering_retained = false;

constexpr auto kConnectPoll = std::chrono::milliseconds(50);

// The library's limit of QoS 1 publishes awaiting their acknowledgement (MQTT's packet ids allow
// 65,535).
constexpr int kMaxInflight = 65535;

}  // namespace

MqttController::MqttController(const std::string& broker_address, const std::string& client_id)
    : address_(broker_address),
      tls_(isTlsAddress(broker_address)),
      client_(std::make_unique<mqtt::async_client>(broker_address, client_id, createOptions(),
                                                   nullptr)),
      callback_handler_(*this) {
    client_->set_callback(callback_handler_);
}

MqttController::~MqttController() {
    const bool was_connected = is_connected_;
    disconnect();
    // When the connection is down, automatic reconnection may still be running and could call
    // back into a half-destroyed controller; a disconnect request stops it. The library refuses
    // it when there is nothing to stop, which is fine. After a disconnect of our own (finished or
    // given up) a second request would only queue behind the first.
    if (!was_connected) {
        try {
            client_->disconnect()->wait_for(kDisconnectWait);
        } catch (const mqtt::exception&) {
        }
    }
    // No new notification may reach the handler from here on, and a message being routed right
    // now finishes before the members it uses go away.
    try {
        client_->disable_callbacks();
    } catch (const mqtt::exception&) {
        // Refused while a reconnection is under way; the client goes with us in a moment.
    }
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    // Destroying a client whose disconnect is still pending makes the library fail the
    // outstanding tokens into the half-destroyed client, which crashes (paho.mqtt.cpp 1.2). A
    // client whose broker never answered is left for the end of the process instead.
    if (abandoned_) {
        static_cast<void>(client_.release());
    }
}

bool MqttController::connect(const std::string& username, const std::string& password,
                             bool automatic_reconnect, const std::function<bool()>& give_up) {
    if (is_connected_) {
        return true;
    }
    auto makeOptions = [&](bool with_will) {
        mqtt::connect_options options;
        options.set_keep_alive_interval(60);
        options.set_clean_session(true);
        // MQTT 3.1.1 only: with MQTT 5 a broker announces a receive maximum (mosquitto: 20), and
        // the library's send thread, stopped at that limit, waits up to a second for a wake-up
        // that an acknowledgement does not give, so a dispatch pass would trickle out.
        options.set_mqtt_version(MQTTVERSION_3_1_1);
        // For the same reason the library's own in-flight limit must never be the one that
        // holds a pass back: the dispatch keeps its own, far smaller, window (kDispatchWindow).
        options.set_max_inflight(kMaxInflight);
        options.set_automatic_reconnect(automatic_reconnect);
        if (!username.empty()) {
            options.set_user_name(username);
            options.set_password(password);
        }
        if (tls_) {
            options.set_ssl(brokerSslOptions(tls_files_));
        }
        if (with_will) {
            options.set_will(mqtt::message(will_topic_, will_payload_, 1, true));
        }
        return options;
    };
    // False when give_up said so; throws what the library throws for a failed attempt.
    auto attempt = [&](bool with_will) {
        auto token = client_->connect(makeOptions(with_will));
        if (give_up) {
            // The library's own timeout still bounds the attempt; this only lets the caller leave
            // earlier, for instance on SIGINT.
            while (!token->wait_for(kConnectPoll)) {
                if (give_up()) {
                    return false;
                }
            }
        } else {
            token->wait();
        }
        return true;
    };
    auto& log = MyLog::get();
    log->info("正在连接到 MQTT 代理...");
    try {
        bool connected = false;
        try {
            connected = attempt(!will_topic_.empty());
        } catch (const mqtt::exception& ex) {
            // 5: the broker's CONNACK "not authorised"; some brokers say so for a will on a topic
            // the client may not publish to.
            if (will_topic_.empty() || ex.get_return_code() != 5) {
                throw;
            }
            log->warn("代理以未授权拒绝了带遗嘱 (主题 {}) 的连接，改为不带遗嘱再连接一次",
                      will_topic_);
            connected = attempt(false);
        }
        if (!connected) {
            return false;
        }
        // The wait ends before the library runs its connected notification (which may even
        // start later); the flag is set here so that a subscription issued right after connect
        // returns is not refused.
        is_connected_ = true;
        return true;
    } catch (const mqtt::exception& ex) {
        log->error("错误：连接时发生异常 - {}", ex.what());
        if (tls_) {
            logTlsFailure();
        }
        is_connected_ = false;
        return false;
    }
}

void MqttController::setTls(const TlsFiles& files) { tls_files_ = files; }

void MqttController::logTlsFailure() {
    const std::string verdict = diagnoseTls(address_, tls_files_);
    if (!verdict.empty()) {
        MyLog::get()->error("TLS 连接失败的原因: {}", verdict);
    }
}

std::chrono::steady_clock::time_point MqttController::deliveringSince() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(delivering_since_.load()));
}

void MqttController::setWill(const std::string& topic, const std::string& payload) {
    will_topic_ = topic;
    will_payload_ = payload;
}

bool MqttController::publishAndWait(const std::string& topic, const std::string& payload, int qos,
                                    bool retained, std::chrono::milliseconds wait) {
    const mqtt::delivery_token_ptr token = send(topic, payload, qos, retained, nullptr);
    try {
        return token && token->wait_for(wait);
    } catch (const mqtt::exception&) {
        return false;
    }
}

void MqttController::disconnect() {
    if (is_connected_) {
        auto& log = MyLog::get();
        try {
            log->info("正在断开与 MQTT 代理的连接...");
            // A frozen broker, or one behind a half-open connection, never answers; the library
            // only notices at the keep-alive timeout, long after a stop must be over.
            if (client_->disconnect()->wait_for(kDisconnectWait)) {
                log->info("已断开连接。");
            } else {
                abandoned_ = true;
                log->error("错误：断开连接超时 ({} 秒)，不再等待代理应答", kDisconnectWait.count());
            }
        } catch (const mqtt::exception& ex) {
            log->error("错误：断开连接时发生异常 - {}", ex.what());
        }
    }
    is_connected_ = false;
}

bool MqttController::isConnected() const { return is_connected_; }

void MqttController::setOnConnectSuccessCallback(ConnectionSuccessCallback cb) {
    on_connect_success_cb_ = std::move(cb);
}

void MqttController::setOnConnectionLostCallback(ConnectionLostCallback cb) {
    on_connection_lost_cb_ = std::move(cb);
}

// paho delivers messages while holding a lock of its own, and the routing then takes
// callbacks_mutex_. So the map is changed under callbacks_mutex_, but the library is asked only
// after it is released: holding it across the request could deadlock with a delivery.
void MqttController::subscribe(const std::string& topic, int qos, MessageCallback callback) {
    auto& log = MyLog::get();
    if (!is_connected_) {
        log->error("错误：未连接，无法订阅主题 {}", topic);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        topic_callbacks_[topic] = std::move(callback);
    }
    try {
        log->info("正在订阅主题: ");
        client_->subscribe(topic, qos);
    } catch (const mqtt::exception& ex) {
        log->error("订阅错误: {}", ex.what());
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        topic_callbacks_.erase(topic);
    }
}

void MqttController::subscribe(const std::vector<std::string>& topics, int qos,
                               MessageCallback callback) {
    auto& log = MyLog::get();
    if (!is_connected_) {
        log->error("未连接，无法订阅多个主题");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        for (const std::string& topic : topics) {
            topic_callbacks_[topic] = callback;
        }
    }
    try {
        auto filters = mqtt::string_collection::create(topics);
        mqtt::iasync_client::qos_collection qoss(topics.size(), qos);
        log->info("正在批量订阅主题...");
        client_->subscribe(filters, qoss);
    } catch (const mqtt::exception& ex) {
        log->error("批量订阅错误: {}", ex.what());
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        for (const std::string& topic : topics) {
            topic_callbacks_.erase(topic);
        }
    }
}

void MqttController::unsubscribe(const std::string& topic) {
    if (!is_connected_) {
        MyLog::get()->error("错误：未连接，无法取消订阅主题 {} ", topic);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        topic_callbacks_.erase(topic);
    }
    try {
        std::cout << "正在取消订阅主题: " << topic << std::endl;
        client_->unsubscribe(topic);
    } catch (const mqtt::exception& ex) {
        std::cerr << "取消订阅错误: " << ex.what() << std::endl;
    }
}

bool MqttController::publish(const std::string& topic, const std::string& payload, int qos,
                             bool retained) {
    return send(topic, payload, qos, retained, nullptr) != nullptr;
}

bool MqttController::publish(const std::string& topic, const std::string& payload, int qos,
                             bool retained, mqtt::iaction_listener& settled) {
    return send(topic, payload, qos, retained, &settled) != nullptr;
}

mqtt::delivery_token_ptr MqttController::send(const std::string& topic, const std::string& payload,
                                              int qos, bool retained,
                                              mqtt::iaction_listener* settled) {
    if (!is_connected_) {
        std::cerr << "错误：未连接，无法发布消息到主题 \"" << topic << "\"" << std::endl;
        return nullptr;
    }
    try {
        auto message = mqtt::make_message(topic, payload);
        message->set_qos(qos);
        message->set_retained(retained);
        return settled != nullptr ? client_->publish(message, nullptr, *settled)
                                  : client_->publish(message);
    } catch (const mqtt::exception& ex) {
        std::cerr << "错误：发布消息时发生异常 - " << ex.what() << std::endl;
        return nullptr;
    }
}

bool MqttController::deliveringRetained() { return t_delivering_retained; }

MqttController::CallbackHandler::CallbackHandler(MqttController& controller)
    : controller_(controller) {}

void MqttController::CallbackHandler::connected(const std::string& /*cause*/) {
    MyLog::get()->info("连接成功！");
    controller_.is_connected_ = true;
    if (controller_.on_connect_success_cb_) {
        controller_.on_connect_success_cb_();
    }
}

void MqttController::CallbackHandler::connection_lost(const std::string& cause) {
    std::cerr << "错误：连接已丢失。原因: " << cause << std::endl;
    controller_.is_connected_ = false;
    if (controller_.on_connection_lost_cb_) {
        controller_.on_connection_lost_cb_(cause);
    }
}

void MqttController::CallbackHandler::message_arrived(mqtt::const_message_ptr msg) {
    // Marked before the lock: a delivery waiting for it forever is stuck too.
    struct BusyMark {
        explicit BusyMark(std::atomic<std::chrono::steady_clock::rep>& since) : since_(since) {
            since_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        ~BusyMark() { since_.store(0); }
        std::atomic<std::chrono::steady_clock::rep>& since_;
    } busy(controller_.delivering_since_);
    std::lock_guard<std::mutex> lock(controller_.callbacks_mutex_);
    // The message owns both for the whole routing: the payload, which may be large, is not copied.
    const std::string& received_topic = msg->get_topic();
    const std::string& payload = msg->get_payload_str();
    struct RetainedFlag {
        explicit RetainedFlag(bool retained) { t_delivering_retained = retained; }
        ~RetainedFlag() { t_delivering_retained = false; }
    } retained_flag(msg->is_retained());
    bool matched = false;
    // Every matching filter gets the message once; there is no exact-match shortcut.
    for (const auto& [subscribed_topic, callback] : controller_.topic_callbacks_) {
        if (callback && topic_matches_sub(subscribed_topic, received_topic)) {
            callback(received_topic, payload);
            matched = true;
        }
    }
    if (!matched) {
        std::cout << "收到消息，但未匹配任何已注册的回调: " << received_topic << std::endl;
    }
}
