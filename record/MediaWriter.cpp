#include "record/MediaWriter.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "record/Recorder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace record {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// A key frame at least this often, so that a player seeks quickly and a damaged stretch heals.
constexpr int64_t kKeyFrameEveryUs = 2000000;
// Encoders with frames of any size get this much sound at a time.
constexpr uint32_t kVariableFramesPerSecond = 10;
// Silence is handed to the encoders in pieces of at most this many frames.
constexpr int64_t kSilenceChunkFrames = 4800;

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Every encoder of a recording runs alone on the recording's thread: one thread each is
// enough for a 128-pixel picture and keeps the encoders from holding pictures back.
struct EncoderSettings {
    AVPixelFormat pixelFormat;
    // Options of the encoder, in order.
    std::vector<std::pair<const char*, const char*>> options;
    int gopSize;
};

EncoderSettings VideoSettings(Container container) {
    switch (container) {
        case Container::kMatroska:
            // Every frame a key frame: each decodes on its own, whatever was lost before it.
            // The range coder: about a sixth of the Golomb coder's size for a third more time.
            return {
                AV_PIX_FMT_BGR0, {{"level", "3"}, {"slicecrc", "1"}, {"coder", "range_def"}}, 1};
        case Container::kWebm:
            return {AV_PIX_FMT_GBRP,
                    {{"lossless", "1"},
                     {"deadline", "realtime"},
                     {"cpu-used", "8"},
                     {"lag-in-frames", "0"},
                     {"row-mt", "0"}},
                    600};
        case Container::kMp4:
            // The fastest preset: about a quarter of the next one's time for a screen's worth
            // of change, at about 1.4 times the size.
            return {AV_PIX_FMT_BGR0,
                    {{"preset", "ultrafast"},
                     {"tune", "zerolatency"},
                     {"qp", "0"},
                     {"forced-idr", "1"}},
                    600};
    }
    return {AV_PIX_FMT_NONE, {}, 1};
}

// The picture stream's time base. Matroska and WebM count milliseconds whatever they are given;
// MP4 takes ten microseconds, which still lets one picture stand for hours.
AVRational PictureTimeBase(Container container) {
    return container == Container::kMp4 ? AVRational{1, 100000} : AVRational{1, 1000};
}

AVSampleFormat ChooseSampleFormat(const AVCodec* codec) {
    static constexpr AVSampleFormat kPreferred[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P,
                                                    AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT};
    if (codec->sample_fmts == nullptr) {
        return AV_SAMPLE_FMT_S16;
    }
    for (AVSampleFormat wanted : kPreferred) {
        for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
            if (*f == wanted) {
                return wanted;
            }
        }
    }
    return AV_SAMPLE_FMT_NONE;
}

struct Stream {
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    bool video = false;
    // Sound: the track's format, the encoder's frame size, the samples waiting for a whole
    // frame (interleaved), and how many sample frames went to the encoder.
    uint16_t channels = 0;
    int frameSize = 0;
    std::vector<int16_t> pending;
    int64_t encodedFrames = 0;
    // No packet of this stream will come with an earlier time (microseconds) any more.
    int64_t watermarkUs = std::numeric_limits<int64_t>::min();
    // The last packet's decoding time in the stream's time base, to keep them increasing.
    int64_t lastDts = std::numeric_limits<int64_t>::min();
};

}  // namespace

struct MediaWriter::Impl {
    ContainerChoice choice{};
    std::string path;
    AVFormatContext* format = nullptr;
    bool headerWritten = false;
    std::vector<Stream> streams;  // the picture first, then the sound tracks
    AVPacket* packet = nullptr;
    int scale = 1;
    int64_t lastPicturePts = std::numeric_limits<int64_t>::min();
    int64_t lastKeyUs = std::numeric_limits<int64_t>::min();
    // Packets waiting for their turn, by time and then by arrival.
    std::multimap<int64_t, AVPacket*> held;

    ~Impl() {
        for (auto& [time, held_packet] : held) {
            av_packet_free(&held_packet);
        }
        for (Stream& s : streams) {
            av_frame_free(&s.frame);
            avcodec_free_context(&s.codec);
        }
        av_packet_free(&packet);
        if (format != nullptr) {
            if (format->pb != nullptr) {
                avio_closep(&format->pb);
            }
            avformat_free_context(format);
        }
    }

    bool Fail(std::string& error, const std::string& what, int code) {
        error = what + ": " + AvError(code);
        return false;
    }

    bool FileError(std::string& error) {
        if (format->pb != nullptr && format->pb->error < 0) {
            return Fail(error, "cannot write \"" + path + "\"", format->pb->error);
        }
        return true;
    }

    bool OpenVideo(std::string& error) {
        const AVCodec* encoder = avcodec_find_encoder_by_name(choice.videoEncoder);
        const EncoderSettings settings = VideoSettings(choice.container);
        Stream s;
        s.video = true;
        s.codec = avcodec_alloc_context3(encoder);
        if (s.codec == nullptr) {
            return Fail(error, "cannot set up the picture encoder", AVERROR(ENOMEM));
        }
        s.codec->width = kDisplaySide * scale;
        s.codec->height = kDisplaySide * scale;
        s.codec->pix_fmt = settings.pixelFormat;
        s.codec->time_base = PictureTimeBase(choice.container);
        s.codec->gop_size = settings.gopSize;
        s.codec->max_b_frames = 0;
        s.codec->thread_count = 1;
        if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
            s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        AVDictionary* options = nullptr;
        for (const auto& [key, value] : settings.options) {
            av_dict_set(&options, key, value, 0);
        }
        const int opened = avcodec_open2(s.codec, encoder, &options);
        av_dict_free(&options);
        streams.push_back(s);
        if (opened < 0) {
            return Fail(error, std::string("cannot open the ") + choice.videoEncoder + " encoder",
                        opened);
        }
        return AddStream(streams.back(), "display", error) &&
               AllocatePicture(streams.back(), error);
    }

    bool AllocatePicture(Stream& s, std::string& error) {
        s.frame = av_frame_alloc();
        if (s.frame == nullptr) {
            return Fail(error, "cannot set up the picture", AVERROR(ENOMEM));
        }
        s.frame->format = s.codec->pix_fmt;
        s.frame->width = s.codec->width;
        s.frame->height = s.codec->height;
        const int got = av_frame_get_buffer(s.frame, 0);
        return got >= 0 || Fail(error, "cannot set up the picture", got);
    }

    bool OpenAudio(const WriterTrack& track, std::string& error) {
        const AVCodec* encoder = avcodec_find_encoder_by_name(choice.audioEncoder);
        Stream s;
        s.channels = track.channels;
        s.codec = avcodec_alloc_context3(encoder);
        if (s.codec == nullptr) {
            return Fail(error, "cannot set up the sound encoder", AVERROR(ENOMEM));
        }
        s.codec->sample_rate = static_cast<int>(track.rate);
        av_channel_layout_default(&s.codec->ch_layout, track.channels);
        s.codec->sample_fmt = ChooseSampleFormat(encoder);
        s.codec->time_base = AVRational{1, static_cast<int>(track.rate)};
        s.codec->thread_count = 1;
        if (!choice.losslessAudio) {
            // Vorbis at its best quality: WebM takes no lossless sound.
            s.codec->flags |= AV_CODEC_FLAG_QSCALE;
            s.codec->global_quality = 10 * FF_QP2LAMBDA;
        }
        if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
            s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        const int opened = avcodec_open2(s.codec, encoder, nullptr);
        streams.push_back(s);
        if (opened < 0) {
            return Fail(error, std::string("cannot open the ") + choice.audioEncoder + " encoder",
                        opened);
        }
        Stream& added = streams.back();
        added.frameSize = added.codec->frame_size > 0
                              ? added.codec->frame_size
                              : static_cast<int>(track.rate / kVariableFramesPerSecond);
        added.frame = av_frame_alloc();
        if (added.frame == nullptr) {
            return Fail(error, "cannot set up the sound", AVERROR(ENOMEM));
        }
        added.frame->format = added.codec->sample_fmt;
        added.frame->sample_rate = added.codec->sample_rate;
        added.frame->nb_samples = added.frameSize;
        if (const int copied =
                av_channel_layout_copy(&added.frame->ch_layout, &added.codec->ch_layout);
            copied < 0) {
            return Fail(error, "cannot set up the sound", copied);
        }
        if (const int got = av_frame_get_buffer(added.frame, 0); got < 0) {
            return Fail(error, "cannot set up the sound", got);
        }
        return AddStream(added, track.title, error);
    }

    bool AddStream(Stream& s, const std::string& title, std::string& error) {
        s.stream = avformat_new_stream(format, nullptr);
        if (s.stream == nullptr) {
            return Fail(error, "cannot add a stream", AVERROR(ENOMEM));
        }
        s.stream->time_base = s.codec->time_base;
        const int copied = avcodec_parameters_from_context(s.stream->codecpar, s.codec);
        if (copied < 0) {
            return Fail(error, "cannot add a stream", copied);
        }
        av_dict_set(&s.stream->metadata, "title", title.c_str(), 0);
        // MP4 keeps a track's name as its handler's.
        av_dict_set(&s.stream->metadata, "handler_name", title.c_str(), 0);
        return true;
    }

    // The packets the encoder has ready, held for their turn.
    bool Drain(Stream& s, std::string& error) {
        for (;;) {
            const int got = avcodec_receive_packet(s.codec, packet);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
                return true;
            }
            if (got < 0) {
                return Fail(error, "the encoder failed", got);
            }
            av_packet_rescale_ts(packet, s.codec->time_base, s.stream->time_base);
            packet->stream_index = s.stream->index;
            if (packet->dts == AV_NOPTS_VALUE) {
                packet->dts = packet->pts;
            }
            // Increasing within the stream, as the container wants them.
            if (s.lastDts != std::numeric_limits<int64_t>::min() && packet->dts <= s.lastDts) {
                const int64_t shift = s.lastDts + 1 - packet->dts;
                packet->dts += shift;
                if (packet->pts != AV_NOPTS_VALUE) {
                    packet->pts = std::max(packet->pts, packet->dts);
                }
            }
            s.lastDts = packet->dts;
            const int64_t timeUs = av_rescale_q(packet->dts, s.stream->time_base, kMicroseconds);
            if (!s.video) {
                s.watermarkUs = timeUs;
            }
            AVPacket* kept = av_packet_alloc();
            if (kept == nullptr) {
                av_packet_unref(packet);
                return Fail(error, "cannot keep a packet", AVERROR(ENOMEM));
            }
            av_packet_move_ref(kept, packet);
            held.emplace(timeUs, kept);
        }
    }

    bool Send(Stream& s, AVFrame* frame, std::string& error) {
        const int sent = avcodec_send_frame(s.codec, frame);
        if (sent < 0 && sent != AVERROR_EOF) {
            return Fail(error, "the encoder failed", sent);
        }
        return Drain(s, error);
    }

    void FillPicture(AVFrame* frame, const uint8_t* picture) const {
        const auto* pixels = reinterpret_cast<const uint32_t*>(picture);
        for (int y = 0; y < frame->height; ++y) {
            // Rows are stored bottom-up.
            const uint32_t* row =
                pixels + static_cast<std::size_t>(kDisplaySide - 1 - y / scale) * kDisplaySide;
            if (frame->format == AV_PIX_FMT_BGR0) {
                // Bytes blue, green, red, 0: the pixel words as they are.
                auto* out = reinterpret_cast<uint32_t*>(frame->data[0] + y * frame->linesize[0]);
                if (scale == 1) {
                    std::memcpy(out, row, kDisplaySide * sizeof(uint32_t));
                    continue;
                }
                for (int x = 0; x < frame->width; ++x) {
                    out[x] = row[x / scale];
                }
            } else {
                uint8_t* g = frame->data[0] + y * frame->linesize[0];
                uint8_t* b = frame->data[1] + y * frame->linesize[1];
                uint8_t* r = frame->data[2] + y * frame->linesize[2];
                for (int x = 0; x < frame->width; ++x) {
                    const uint32_t p = row[x / scale];
                    g[x] = static_cast<uint8_t>(p >> 8);
                    b[x] = static_cast<uint8_t>(p);
                    r[x] = static_cast<uint8_t>(p >> 16);
                }
            }
        }
    }

    // One frame of the track's pending samples to the encoder.
    bool EncodeAudio(Stream& s, int frames, std::string& error) {
        if (const int writable = av_frame_make_writable(s.frame); writable < 0) {
            return Fail(error, "the sound encoder failed", writable);
        }
        s.frame->nb_samples = frames;
        const int16_t* in = s.pending.data();
        const int channels = s.channels;
        switch (s.codec->sample_fmt) {
            case AV_SAMPLE_FMT_S16:
                std::memcpy(s.frame->data[0], in, std::size_t(frames) * channels * 2);
                break;
            case AV_SAMPLE_FMT_S16P:
                for (int c = 0; c < channels; ++c) {
                    auto* out = reinterpret_cast<int16_t*>(s.frame->extended_data[c]);
                    for (int i = 0; i < frames; ++i) {
                        out[i] = in[i * channels + c];
                    }
                }
                break;
            case AV_SAMPLE_FMT_FLTP:
                for (int c = 0; c < channels; ++c) {
                    auto* out = reinterpret_cast<float*>(s.frame->extended_data[c]);
                    for (int i = 0; i < frames; ++i) {
                        out[i] = static_cast<float>(in[i * channels + c]) / 32768.0f;
                    }
                }
                break;
            default: {
                auto* out = reinterpret_cast<float*>(s.frame->data[0]);
                for (int i = 0; i < frames * channels; ++i) {
                    out[i] = static_cast<float>(in[i]) / 32768.0f;
                }
                break;
            }
        }
        s.frame->pts = s.encodedFrames;
        s.encodedFrames += frames;
        s.pending.erase(s.pending.begin(), s.pending.begin() + std::ptrdiff_t(frames) * channels);
        return Send(s, s.frame, error);
    }

    bool Append(Stream& s, const uint8_t* pcm, int64_t frames, std::string& error) {
        const std::size_t values = std::size_t(frames) * s.channels;
        const std::size_t at = s.pending.size();
        s.pending.resize(at + values);
        if (pcm != nullptr) {
            // Little-endian samples on a little-endian machine.
            std::memcpy(s.pending.data() + at, pcm, values * 2);
        }
        while (s.pending.size() >= std::size_t(s.frameSize) * s.channels) {
            if (!EncodeAudio(s, s.frameSize, error)) {
                return false;
            }
        }
        return true;
    }

    // A picture lasts until the next one, or, while none is known, until the horizon: an MP4
    // fragment places the first picture of the next fragment by the last one's duration.
    void SetPictureDuration(AVPacket* picture, int64_t horizonUs) const {
        const Stream& video = streams.front();
        int64_t end = av_rescale_q(horizonUs, kMicroseconds, video.stream->time_base);
        for (const auto& [time, other] : held) {
            if (other->stream_index == video.stream->index) {
                end = other->dts;
                break;
            }
        }
        picture->duration = std::max<int64_t>(1, end - picture->dts);
    }

    bool WriteHeld(int64_t upToUs, int64_t horizonUs, std::string& error) {
        while (!held.empty() && held.begin()->first <= upToUs) {
            AVPacket* next = held.begin()->second;
            held.erase(held.begin());
            if (next->stream_index == streams.front().stream->index) {
                SetPictureDuration(next, horizonUs);
            }
            const int written = av_write_frame(format, next);
            av_packet_free(&next);
            if (written < 0) {
                return FileError(error) && Fail(error, "cannot write \"" + path + "\"", written);
            }
        }
        return FileError(error);
    }
};

MediaWriter::MediaWriter() : m(std::make_unique<Impl>()) {}

MediaWriter::~MediaWriter() = default;

std::unique_ptr<MediaWriter> MediaWriter::Open(const std::string& path,
                                               const ContainerChoice& choice, std::string& error) {
    // The recorder says what went wrong in one line of its own; FFmpeg's notes would add more
    // lines to stderr, from whichever thread.
    static std::once_flag s_quiet;
    std::call_once(s_quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    for (const char* name : {choice.videoEncoder, choice.audioEncoder}) {
        if (avcodec_find_encoder_by_name(name) == nullptr) {
            error = std::string("this FFmpeg has no ") + name + " encoder";
            return nullptr;
        }
    }
    std::unique_ptr<MediaWriter> writer(new MediaWriter);
    Impl& w = *writer->m;
    w.choice = choice;
    w.path = path;
    if (const int made = avformat_alloc_output_context2(&w.format, nullptr, choice.muxer, nullptr);
        made < 0 || w.format == nullptr) {
        error = std::string("this FFmpeg cannot write ") + choice.muxer + " files";
        return nullptr;
    }
    if (const int opened = avio_open(&w.format->pb, path.c_str(), AVIO_FLAG_WRITE); opened < 0) {
        error = "cannot write \"" + path + "\": " + AvError(opened);
        return nullptr;
    }
    w.packet = av_packet_alloc();
    if (w.packet == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    return writer;
}

bool MediaWriter::Begin(const WriterSetup& setup, std::string& error) {
    Impl& w = *m;
    w.scale = setup.scale;
    if (!w.OpenVideo(error)) {
        return false;
    }
    for (const WriterTrack& track : setup.tracks) {
        if (!w.OpenAudio(track, error)) {
            return false;
        }
    }
    for (const auto& [key, value] : setup.tags) {
        av_dict_set(&w.format->metadata, key.c_str(), value.c_str(), 0);
    }
    AVDictionary* options = nullptr;
    if (w.choice.container == Container::kMp4) {
        // Fragments only where Write asks for them, the first before any sample, each with
        // its own base, and the tags as they are named.
        // frag_discont: each track's first fragment starts at its first packet's own time,
        // for the moov, written first, has no edit list to say so.
        av_dict_set(&options, "movflags",
                    "+frag_custom+empty_moov+default_base_moof+use_metadata_tags+frag_discont", 0);
    } else {
        // Clusters end where Write asks, at the latest after a second.
        av_dict_set(&options, "cluster_time_limit", "1000", 0);
    }
    // The sound tracks' first packets may come out a little before zero; they stay there
    // rather than moving the picture's times.
    w.format->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    const int written = avformat_write_header(w.format, &options);
    av_dict_free(&options);
    if (written < 0) {
        return w.FileError(error) &&
               w.Fail(error, "cannot write the header of \"" + w.path + "\"", written);
    }
    w.headerWritten = true;
    avio_flush(w.format->pb);
    return w.FileError(error);
}

int64_t MediaWriter::PictureTickUs() const {
    const AVRational base = m->streams.front().stream->time_base;
    return av_rescale_q(1, base, kMicroseconds);
}

bool MediaWriter::WritePicture(const uint8_t* picture, int64_t timeUs, std::string& error) {
    Impl& w = *m;
    Stream& s = w.streams.front();
    int64_t pts = av_rescale_q(timeUs, kMicroseconds, s.stream->time_base);
    if (w.lastPicturePts != std::numeric_limits<int64_t>::min() && pts <= w.lastPicturePts) {
        pts = w.lastPicturePts + 1;
    }
    w.lastPicturePts = pts;
    if (const int writable = av_frame_make_writable(s.frame); writable < 0) {
        return w.Fail(error, "the picture encoder failed", writable);
    }
    w.FillPicture(s.frame, picture);
    s.frame->pts = av_rescale_q(pts, s.stream->time_base, s.codec->time_base);
    const bool key = w.lastKeyUs == std::numeric_limits<int64_t>::min() ||
                     timeUs - w.lastKeyUs >= kKeyFrameEveryUs;
    s.frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (key) {
        w.lastKeyUs = timeUs;
    }
    return w.Send(s, s.frame, error);
}

bool MediaWriter::WriteAudio(std::size_t track, const uint8_t* pcm, int64_t frames,
                             std::string& error) {
    Stream& s = m->streams.at(track + 1);
    if (pcm != nullptr) {
        return m->Append(s, pcm, frames, error);
    }
    while (frames > 0) {
        const int64_t chunk = std::min(frames, kSilenceChunkFrames);
        if (!m->Append(s, nullptr, chunk, error)) {
            return false;
        }
        frames -= chunk;
    }
    return true;
}

bool MediaWriter::Write(int64_t videoHorizonUs, bool flush, std::string& error) {
    Impl& w = *m;
    int64_t upTo = videoHorizonUs;
    for (const Stream& s : w.streams) {
        if (!s.video) {
            upTo = std::min(upTo, s.watermarkUs);
        }
    }
    if (!w.WriteHeld(upTo, videoHorizonUs, error)) {
        return false;
    }
    if (flush) {
        const int flushed = av_write_frame(w.format, nullptr);
        avio_flush(w.format->pb);
        if (flushed < 0) {
            return w.FileError(error) && w.Fail(error, "cannot write \"" + w.path + "\"", flushed);
        }
        if (w.choice.container == Container::kMp4) {
            // Each track's next fragment starts at its first packet's own time, whatever the
            // last one's duration said: a picture that comes later than its predecessor's
            // duration keeps its moment.
            av_opt_set(w.format->priv_data, "movflags", "+frag_discont", 0);
        }
    }
    return w.FileError(error);
}

bool MediaWriter::Finish(int64_t endUs, std::string& error) {
    Impl& w = *m;
    if (!w.headerWritten) {
        return true;
    }
    for (Stream& s : w.streams) {
        if (!s.video && !s.pending.empty()) {
            const int left = static_cast<int>(s.pending.size() / s.channels);
            if ((s.codec->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) == 0) {
                // The last frame whole, completed with silence.
                s.pending.resize(std::size_t(s.frameSize) * s.channels);
                if (!w.EncodeAudio(s, s.frameSize, error)) {
                    return false;
                }
            } else if (!w.EncodeAudio(s, left, error)) {
                return false;
            }
        }
        if (!w.Send(s, nullptr, error)) {
            return false;
        }
    }
    if (!w.WriteHeld(std::numeric_limits<int64_t>::max(), endUs, error)) {
        return false;
    }
    const int ended = av_write_trailer(w.format);
    if (ended < 0) {
        return w.FileError(error) && w.Fail(error, "cannot finish \"" + w.path + "\"", ended);
    }
    if (!w.FileError(error)) {
        return false;
    }
    const int closed = avio_closep(&w.format->pb);
    return closed >= 0 || w.Fail(error, "cannot close \"" + w.path + "\"", closed);
}

}  // namespace record
