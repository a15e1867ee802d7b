/*
 * Captures camera video with a GStreamer pipeline and reports status, decoded QR texts and preview
 * pictures as events. A tee splits the video: one branch hands gray frames to the frames_ queue
 * for decoding, the other makes textures for display. The pipeline is built and taken down on the
 * configuration_ queue, samples arrive on GStreamer's own threads, and emit brings the results to
 * the handler on the main loop. Callbacks and queued tasks hold the camera weakly and pass any
 * reference they took to releaseOnMain. stop() sets stopped_, which is not reset, so a stopped
 * camera cannot be started again.
 */
#include "pairing/views/qr_camera.h"

#include <gdkmm/memorytexture.h>
#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <cstring>

#include "base/main_loop.h"
#include "base/strings.h"
#include "pairing/views/qr_codec.h"

namespace vexa::pairing::views {

// Static functions fit GStreamer's C callbacks, and being nested in QRCamera they may use its
// private members.
struct QRCamera::Streaming {
    static GstFlowReturn onDecodeSample(GstElement* sink, gpointer self);
    static GstFlowReturn onPreviewSample(GstElement* sink, gpointer self);
    static GstBusSyncReply onBusMessage(GstBus* bus, GstMessage* message, gpointer self);
};

// The name is fixed at the first call; an application name set later is not picked up.
std::string applicationDisplayName() {
    static const std::string name = [] {
        const char* given = g_get_application_name();
        return std::string(given && *given ? given : "VEXA");
    }();
    return name;
}

namespace {

// A monitor that does not start counts as no camera. The device list comes with a reference on
// each entry, so the list and its entries are released together.
bool anyVideoSource() {
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    bool found = false;
    if (gst_device_monitor_start(monitor)) {
        GList* devices = gst_device_monitor_get_devices(monitor);
        found = devices != nullptr;
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return found;
}

// Shared by the bus watch and the stop function that watchDevices returns; the stop function
// deletes it.
struct DeviceWatch {
    GstDeviceMonitor* monitor = nullptr;
    guint watch = 0;
    std::function<void(bool)> changed;
};

gboolean onDeviceMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* watch = static_cast<DeviceWatch*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_ADDED) watch->changed(true);
    // Another camera may remain after one is unplugged, so the devices are asked for again; an
    // added one needs no such question.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_REMOVED) {
        GList* devices = gst_device_monitor_get_devices(watch->monitor);
        watch->changed(devices != nullptr);
        g_list_free_full(devices, gst_object_unref);
    }
    return G_SOURCE_CONTINUE;
}

// The picture sizes asked of the camera in this order, then whatever it gives: a device takes the first
// its driver can deliver; a source that decides its own size (a decoder) keeps it.
constexpr const char* preferredCaptureSizes =
    "video/x-raw,width=1920,height=1080; video/x-raw,width=1280,height=720; video/x-raw";

// The camera's last reference must not go on one of its own threads: its destructor joins them.
void releaseOnMain(std::shared_ptr<QRCamera>& camera) {
    // The move empties the caller's pointer, so this reference now lives in the posted task and
    // ends on the main loop. Without a camera nothing is posted.
    if (camera) MainLoop::post([keep = std::move(camera)] {});
}

}  // namespace

CameraSource CameraSource::defaultCamera() {
    CameraSource source;
    source.make = [] { return gst_element_factory_make("v4l2src", nullptr); };
    source.hasDevice = anyVideoSource;
    source.watchDevices = [](std::function<void(bool)> changed) -> std::function<void()> {
        auto* watch = new DeviceWatch{gst_device_monitor_new(), 0, std::move(changed)};
        gst_device_monitor_add_filter(watch->monitor, "Video/Source", nullptr);
        GstBus* bus = gst_device_monitor_get_bus(watch->monitor);
        // The watch is in place before the monitor starts, so a device added right after the start
        // is reported. The monitor keeps its own reference to the bus, so the one taken here can
        // go.
        watch->watch = gst_bus_add_watch(bus, onDeviceMessage, watch);
        gst_object_unref(bus);
        gst_device_monitor_start(watch->monitor);
        // To be called once, since it frees the watch. The monitor stops and the bus watch goes
        // before the delete, because onDeviceMessage reads both the monitor and the callback from
        // it.
        return [watch] {
            gst_device_monitor_stop(watch->monitor);
            g_source_remove(watch->watch);
            gst_object_unref(watch->monitor);
            delete watch;
        };
    };
    return source;
}

// Chooses between a hint to the system settings and a general reason. NOT_AUTHORIZED is enough for
// the hint; another open error needs the system's text for EACCES in its message or debug text.
// The same words under a different error code give the general reason.
std::string cameraFailureText(GQuark domain, int code, const std::string& message, const std::string& debug) {
    const bool openFailed = domain == GST_RESOURCE_ERROR &&
                            (code == GST_RESOURCE_ERROR_OPEN_READ || code == GST_RESOURCE_ERROR_OPEN_WRITE ||
                             code == GST_RESOURCE_ERROR_OPEN_READ_WRITE || code == GST_RESOURCE_ERROR_NOT_AUTHORIZED);
    const std::string denied = std::strerror(EACCES);
    if (openFailed && (code == GST_RESOURCE_ERROR_NOT_AUTHORIZED || message.find(denied) != std::string::npos ||
                       debug.find(denied) != std::string::npos))
        return localizedFormat("permission.camera.system.settings.hint", {applicationDisplayName()});
    return localizedFormat("camera.unavailable.reason", {message});
}

// The weak self-reference can only be set once a shared_ptr owns the object, hence a factory and
// not the constructor. Being weak, it does not keep the camera alive.
std::shared_ptr<QRCamera> QRCamera::make(CameraSource source, Handler handler) {
    auto camera = std::shared_ptr<QRCamera>(new QRCamera(std::move(source), std::move(handler)));
    camera->callbackSelf_ = std::make_shared<std::weak_ptr<QRCamera>>(camera);
    return camera;
}

QRCamera::QRCamera(CameraSource source, Handler handler) : source_(std::move(source)), handler_(std::move(handler)) {}

QRCamera::~QRCamera() {
    // Set first, so that tasks and callbacks still under way give up early. The teardown takes a
    // plain this, because weak references have expired by now; sync keeps the object there until
    // it is done.
    stopped_ = true;
    // The queues finish what is queued (a stop among it) before they join.
    configuration_.sync([this] { teardown(); });
}

// May be called from any of the camera's threads. The flag is tested when the task runs, not when
// it is posted, so an event still waiting when stop() is called is dropped.
void QRCamera::emit(Event event) {
    std::weak_ptr<QRCamera> weak = weak_from_this();
    MainLoop::post([weak, event = std::move(event)] {
        if (auto camera = weak.lock(); camera && !camera->stopped_) camera->handler_(*camera, event);
    });
}

// The task locks the camera only while it works. If the owner lets go meanwhile, this becomes the
// last reference, which is why it is handed to the main loop.
void QRCamera::start() {
    configuration_.async([weak = weak_from_this()] {
        auto camera = weak.lock();
        if (camera) camera->configureAndStart();
        releaseOnMain(camera);
    });
}

void QRCamera::stop() {
    // The flag comes before the wait, so decodes still queued return without work. A stop called
    // from frames_ itself must not wait, as it would wait for its own task.
    stopped_ = true;
    // A picture being analysed finishes before the caller goes on, so that no decode outlives its scanner.
    if (!frames_.isCurrent()) frames_.sync([] {});
    // Taking the pipeline down can block on the camera, so the caller does not wait for it. Queued
    // behind an earlier start(), it also finds the pipeline that start made.
    configuration_.async([weak = weak_from_this()] {
        auto camera = weak.lock();
        if (camera) camera->teardown();
        releaseOnMain(camera);
    });
}

// Runs on configuration_, which keeps it apart from teardown. A second start with a pipeline in
// place does nothing, and neither does one that arrives after stop(). Each failure before playback
// is reported as an event and leaves pipeline_ null.
void QRCamera::configureAndStart() {
    if (stopped_ || pipeline_) return;
    if (source_.hasDevice && !source_.hasDevice()) {
        emit({CameraStatus{CameraStatusKind::failed, localized("camera.none.available")}});
        return;
    }
    GstElement* src = source_.make ? source_.make() : nullptr;
    if (!src) {
        emit({CameraStatus{CameraStatusKind::failed, localized("camera.unavailable")}});
        return;
    }
    GstElement* pipeline = gst_pipeline_new("qr-camera");
    GstElement* size = gst_element_factory_make("capsfilter", nullptr);
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* tee = gst_element_factory_make("tee", nullptr);
    GstElement* decodeQueue = gst_element_factory_make("queue", nullptr);
    GstElement* decodeConvert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* decodeSink = gst_element_factory_make("appsink", "decode");
    GstElement* previewQueue = gst_element_factory_make("queue", nullptr);
    GstElement* previewConvert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* previewSink = gst_element_factory_make("appsink", "preview");
    if (!pipeline || !size || !convert || !tee || !decodeQueue || !decodeConvert || !decodeSink || !previewQueue ||
        !previewConvert || !previewSink) {
        // None of the elements is in a bin yet, so each one made has to be released by itself.
        // Once gst_bin_add_many has run the pipeline owns them, and releasing it is enough.
        for (GstElement* e : {src, pipeline, size, convert, tee, decodeQueue, decodeConvert, decodeSink, previewQueue,
                              previewConvert, previewSink})
            if (e) gst_object_unref(e);
        emit({CameraStatus{CameraStatusKind::failed, localized("camera.capture.failed")}});
        return;
    }
    // A queue behind the tee gives its branch a thread of its own, so slow decoding does not hold
    // up the preview. With one buffer at most, a slow branch loses frames instead of falling
    // behind.
    for (GstElement* queue : {decodeQueue, previewQueue})
        g_object_set(queue, "leaky", 2 /* downstream: late frames go */, "max-size-buffers", 1u, nullptr);
    GstCaps* sizes = gst_caps_from_string(preferredCaptureSizes);
    g_object_set(size, "caps", sizes, nullptr);
    gst_caps_unref(sizes);
    GstCaps* gray = gst_caps_from_string("video/x-raw,format=GRAY8");
    GstCaps* rgba = gst_caps_from_string("video/x-raw,format=RGBA");
    // Without emit-signals, "new-sample" would not fire. The sink keeps only the newest sample,
    // and sync FALSE hands it over on arrival instead of waiting for its clock time.
    g_object_set(decodeSink, "caps", gray, "emit-signals", TRUE, "drop", TRUE, "max-buffers", 1u, "sync", FALSE,
                 nullptr);
    // RGBA has to match the R8G8B8A8 texture format used in onPreviewSample.
    g_object_set(previewSink, "caps", rgba, "emit-signals", TRUE, "drop", TRUE, "max-buffers", 1u, "sync", FALSE,
                 nullptr);
    gst_caps_unref(gray);
    gst_caps_unref(rgba);
    gst_bin_add_many(GST_BIN(pipeline), src, size, convert, tee, decodeQueue, decodeConvert, decodeSink, previewQueue,
                     previewConvert, previewSink, nullptr);
    const bool linked = gst_element_link_many(src, size, convert, tee, nullptr) &&
                        gst_element_link_many(tee, decodeQueue, decodeConvert, decodeSink, nullptr) &&
                        gst_element_link_many(tee, previewQueue, previewConvert, previewSink, nullptr);
    if (!linked) {
        gst_object_unref(pipeline);
        emit({CameraStatus{CameraStatusKind::failed, localized("camera.capture.failed")}});
        return;
    }
    // Each callback gets a weak reference of its own on the heap, deleted when its signal or bus
    // handler goes. Sharing one would free it more than once.
    auto* self = new std::weak_ptr<QRCamera>(*callbackSelf_);
    auto release = [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<QRCamera>*>(data); };
    g_signal_connect_data(decodeSink, "new-sample", G_CALLBACK(Streaming::onDecodeSample), self, release, GConnectFlags{});
    g_signal_connect_data(previewSink, "new-sample", G_CALLBACK(Streaming::onPreviewSample),
                          new std::weak_ptr<QRCamera>(*callbackSelf_), release, GConnectFlags{});
    GstBus* bus = gst_element_get_bus(pipeline);
    auto* busSelf = new std::weak_ptr<QRCamera>(*callbackSelf_);
    gst_bus_set_sync_handler(bus, Streaming::onBusMessage, busSelf,
                             [](gpointer data) { delete static_cast<std::weak_ptr<QRCamera>*>(data); });
    gst_object_unref(bus);
    // Stored before playback starts, so that teardown also releases a pipeline that fails to play.
    pipeline_ = pipeline;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // The bus has normally said why already; this covers a source that fails silently.
        emit({CameraStatus{CameraStatusKind::failed, localizedFormat("camera.unavailable.reason", {""})}});
    }
}

// Called on configuration_ by both stop() and the destructor; the second call finds no pipeline.
// Going to NULL first ends the streaming threads, so no sample callback runs while the rest is
// released. For that reason it must not be called from one of those threads.
void QRCamera::teardown() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline_);
    // Clearing the handler also frees the weak reference given with it.
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
}

void QRCamera::frameArrived() {
    // Both branches call this from different threads; the atomic exchange lets just the first
    // frame report ready.
    if (!sawFrame_.exchange(true)) emit({CameraStatus{CameraStatusKind::ready, {}}});
}

void QRCamera::analysed(std::optional<std::vector<std::string>> codes) {
    if (!codes) {
        // Only the tenth failure in a row is told: the camera fails once, not on every picture after.
        if (++consecutiveDecodeErrors_ == 10)
            emit({CameraStatus{CameraStatusKind::failed, localized("camera.image.unreadable")}});
    } else {
        // A picture without a code also ends the run of failures: nine failures, one blank picture
        // and nine more report nothing.
        consecutiveDecodeErrors_ = 0;
        for (auto& code : *codes) emit({std::move(code)});
    }
    // Cleared after the results are posted; from here on the next frame may be taken.
    decoding_ = false;
    ++analysed_;
}

// Runs on the decode branch's thread and copies at most one frame at a time to frames_. It returns
// OK even for dropped frames, since an error would stop the stream.
GstFlowReturn QRCamera::Streaming::onDecodeSample(GstElement* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample) return GST_FLOW_OK;
    auto camera = static_cast<std::weak_ptr<QRCamera>*>(data)->lock();
    if (!camera || camera->stopped_) {
        gst_sample_unref(sample);
        releaseOnMain(camera);
        return GST_FLOW_OK;
    }
    camera->frameArrived();
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    // A frame without a timestamp counts as one second after the last, so the rate limit lets it
    // pass.
    const double t =
        buffer && GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) / 1e9 : camera->lastFrameTime_ + 1;
    // One frame per 0.08 s of presentation time; a time that goes backwards is analysed at once.
    const bool skip = !(t < camera->lastFrameTime_) && t - camera->lastFrameTime_ < 0.08;
    // After a frame at 1.00 s, one at 1.04 s is skipped and one at 1.10 s is taken. While a
    // picture is being analysed new ones are dropped, so no backlog of old pictures builds up.
    if (!buffer || skip || camera->decoding_) {
        gst_sample_unref(sample);
        releaseOnMain(camera);
        return GST_FLOW_OK;
    }
    // Only accepted frames move the time on; otherwise a steady 30 frames per second would keep
    // every gap below 0.08 s and nothing more would be decoded.
    camera->lastFrameTime_ = t;
    // A picture whose pixels cannot be reached (caps without a size, a buffer shorter than they say)
    // counts as one that cannot be analysed.
    std::shared_ptr<std::vector<std::uint8_t>> pixels;
    int width = 0, height = 0, stride = 0;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstVideoInfo info;
    GstVideoFrame frame;
    if (caps && gst_video_info_from_caps(&info, caps) && gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        width = GST_VIDEO_FRAME_WIDTH(&frame);
        height = GST_VIDEO_FRAME_HEIGHT(&frame);
        stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        const auto* plane = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        // The mapping ends before the decoder runs, so it needs a copy. Whole rows with their
        // padding are copied, and the stride goes along to the decoder.
        pixels = std::make_shared<std::vector<std::uint8_t>>(plane, plane + static_cast<std::size_t>(stride) * height);
        gst_video_frame_unmap(&frame);
    }
    gst_sample_unref(sample);
    // Set before the task is queued; set afterwards, it could overwrite the task's own reset and
    // block all later frames.
    camera->decoding_ = true;
    std::weak_ptr<QRCamera> weak = camera;
    camera->frames_.async([weak, pixels, width, height, stride] {
        auto self = weak.lock();
        // The early way out has to clear decoding_ too, as analysed is not reached.
        if (!self || self->stopped_) {
            if (self) self->decoding_ = false;
            releaseOnMain(self);
            return;
        }
        // Missing pixels skip the decoder but still go through analysed, which counts them as a
        // failure and frees the slot.
        self->analysed(pixels ? decodeQRCodes(pixels->data(), width, height, stride) : std::nullopt);
        releaseOnMain(self);
    });
    releaseOnMain(camera);
    return GST_FLOW_OK;
}

// Runs on the preview branch's thread. The sample is pulled even when no preview is due, so the
// sink is emptied.
GstFlowReturn QRCamera::Streaming::onPreviewSample(GstElement* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample) return GST_FLOW_OK;
    auto camera = static_cast<std::weak_ptr<QRCamera>*>(data)->lock();
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    // Previews at most every 66 ms: each one lays the picture out again on the main thread.
    const auto now = std::chrono::steady_clock::now();
    const bool due = camera && now - camera->lastPreview_ >= std::chrono::milliseconds(66);
    // Called before the rate check takes effect, so ready does not depend on a preview being due.
    if (camera) camera->frameArrived();
    if (due && !camera->stopped_ && buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
        camera->lastPreview_ = now;
        GstVideoFrame frame;
        if (gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
            const int width = GST_VIDEO_FRAME_WIDTH(&frame), height = GST_VIDEO_FRAME_HEIGHT(&frame);
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
            // Bytes::create copies the pixels, so the frame can be unmapped before the texture is
            // shown.
            auto bytes =
                Glib::Bytes::create(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0), static_cast<gsize>(stride) * height);
            gst_video_frame_unmap(&frame);
            auto texture =
                Gdk::MemoryTexture::create(width, height, Gdk::MemoryTexture::Format::R8G8B8A8, bytes, stride);
            // The texture reaches the handler on the main loop, not on this thread.
            camera->emit({Glib::RefPtr<Gdk::Texture>(texture)});
        }
    }
    gst_sample_unref(sample);
    releaseOnMain(camera);
    return GST_FLOW_OK;
}

// Called at once on the thread that posts the message, so errors are reported without a main loop
// watching the bus. Other messages are discarded. A handler that answers DROP has to release the
// message itself.
GstBusSyncReply QRCamera::Streaming::onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        if (auto camera = static_cast<std::weak_ptr<QRCamera>*>(data)->lock(); camera && !camera->stopped_) {
            GError* error = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(message, &error, &debug);
            // The text is built before the error and debug strings are freed, and copes with
            // either being null.
            auto text = cameraFailureText(error ? error->domain : 0, error ? error->code : 0,
                                          error && error->message ? error->message : "", debug ? debug : "");
            g_clear_error(&error);
            g_free(debug);
            camera->emit({CameraStatus{CameraStatusKind::failed, text}});
            releaseOnMain(camera);
        }
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

}  // namespace vexa::pairing::views
