// Plays a test stream through the real receiver, block decoder, RDS generator
// and player into a composite recording:
//
//   render_composite <stream.hex> <out.wav>
//
// The stream file holds one datagram a line in hex (as the packet writer's
// build prints them). The player's delay is 9 s, so its output ring holds 18 s
// of composite; longer streams are refused. Each datagram is handed to the
// receiver once playback is within 1 s of it, its arrival time on a manual
// steady clock advancing by the packet durations. When playout has taken every
// chunk, the ring's slots are written in timestamp order (empty ones as 0 and
// counted) into a mono 32-bit float WAV at the composite rate whose comment is
// the first sample's timestamp; the log goes to <out.wav>.log.
//
// A test tool: it links libsndfile, which the program itself only loads.

#include <sndfile.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/real_fft.h"
#include "runtime/cpu_probe.h"
#include "runtime/instance_config.h"
#include "runtime/logger.h"
#include "tools/composite_render.h"

namespace {

using compositerender::kCompositeRate;

constexpr float kDelaySeconds = 9.0f;

// Every log line, as the program's log file would hold it.
class TextFileSink final : public QuendrixLogger::LogSink {
public:
    explicit TextFileSink(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {
        if (file_ == nullptr) throw std::runtime_error("cannot write " + path);
    }
    ~TextFileSink() override { std::fclose(file_); }
    void write(const char* text, std::size_t length) override { std::fwrite(text, 1, length, file_); }
    void write(const QuendrixLogger::LogRecord&) override {}
    bool wantsText() const override { return true; }
    void flush() override { std::fflush(file_); }

private:
    std::FILE* file_;
};

std::vector<compositerender::Datagram> readStream(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<compositerender::Datagram> stream = compositerender::readStream(in);
    if (stream.empty()) throw std::runtime_error(path + " holds no packets");
    std::uint64_t total = 0;
    for (const auto& d : stream) total += d.duration;
    const auto capacity = static_cast<std::uint64_t>(2.0f * kDelaySeconds * kCompositeRate);
    if (total > capacity) {
        throw std::runtime_error("the stream lasts " + std::to_string(total / kCompositeRate) +
                                 " s; the output ring holds at most 18 s");
    }
    return stream;
}

void writeWav(const std::string& path, const std::vector<float>& samples, Timestamp first) {
    SF_INFO info = {};
    info.samplerate = static_cast<int>(kCompositeRate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    const std::string comment = "first timestamp " + std::to_string(first);
    sf_set_string(file, SF_STR_COMMENT, comment.c_str());
    const auto written = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    const int closed = sf_close(file);
    if (written != static_cast<sf_count_t>(samples.size()) || closed != 0) {
        throw std::runtime_error("writing " + path + " failed");
    }
}

// What the decoder controller does once before any player exists, and undoes
// after the last one.
struct Transforms {
    Transforms() {
        platform::RealFft::prepare();
        probeProcessor();
    }
    ~Transforms() { platform::RealFft::release(); }
};

int render(const std::string& streamPath, const std::string& wavPath) {
    const std::vector<compositerender::Datagram> stream = readStream(streamPath);
    Transforms transforms;
    QuendrixInstanceConfig config;
    config.settings.delaySeconds.store(kDelaySeconds);
    config.logger.addSink(std::make_shared<TextFileSink>(wavPath + ".log"));
    config.logger.enable();

    std::vector<std::pair<std::int64_t, float>> slots;
    {
        compositerender::Renderer renderer(&config);
        renderer.play(stream);
        slots = renderer.writtenSlots(kDelaySeconds);
    }
    config.logger.shutdown();
    if (slots.empty()) throw std::runtime_error("the player wrote no composite");

    // The stream fits the ring, so no slot was written twice.
    const std::int64_t first = slots.front().first;
    std::vector<float> samples(static_cast<std::size_t>(slots.back().first - first + 1), 0.0f);
    for (const auto& [ts, value] : slots) samples[static_cast<std::size_t>(ts - first)] = value;
    const std::size_t empty = samples.size() - slots.size();
    writeWav(wavPath, samples, static_cast<Timestamp>(first));
    std::printf("%zu samples from timestamp %lld, %zu empty slots\n", samples.size(), static_cast<long long>(first),
                empty);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: render_composite <stream.hex> <out.wav>\n");
        return 2;
    }
    try {
        return render(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "render_composite: %s\n", e.what());
        return 1;
    }
}
