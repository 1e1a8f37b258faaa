#include "record/DecodedRecording.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace record_test {

namespace {

uint32_t Pixel(const AVFrame* f, int x, int y) {
    if (f->format == AV_PIX_FMT_BGR0 || f->format == AV_PIX_FMT_BGRA) {
        const uint8_t* p = f->data[0] + y * f->linesize[0] + 4 * x;
        return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
    }
    // Planar G, B, R.
    const uint32_t g = f->data[0][y * f->linesize[0] + x];
    const uint32_t b = f->data[1][y * f->linesize[1] + x];
    const uint32_t r = f->data[2][y * f->linesize[2] + x];
    return (r << 16) | (g << 8) | b;
}

int16_t Sample(const AVFrame* f, int channel, int i, int channels) {
    switch (f->format) {
        case AV_SAMPLE_FMT_S16:
            return reinterpret_cast<const int16_t*>(f->data[0])[i * channels + channel];
        case AV_SAMPLE_FMT_S16P:
            return reinterpret_cast<const int16_t*>(f->extended_data[channel])[i];
        case AV_SAMPLE_FMT_FLTP: {
            const float v = reinterpret_cast<const float*>(f->extended_data[channel])[i];
            return static_cast<int16_t>(std::clamp(std::lround(v * 32768.0f), -32768L, 32767L));
        }
        default:
            return 0;
    }
}

}  // namespace

Decoded DecodeRecording(const std::string& path) {
    Decoded out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        out.error = "cannot open " + path;
        return out;
    }
    avformat_find_stream_info(format, nullptr);
    const AVDictionaryEntry* tag = nullptr;
    while ((tag = av_dict_get(format->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        out.tags[tag->key] = tag->value;
    }
    out.streams = static_cast<int>(format->nb_streams);
    std::vector<AVCodecContext*> codecs(format->nb_streams, nullptr);
    std::vector<int> trackOf(format->nb_streams, -1);
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* st = format->streams[i];
        const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
        codecs[i] = avcodec_alloc_context3(decoder);
        avcodec_parameters_to_context(codecs[i], st->codecpar);
        codecs[i]->pkt_timebase = st->time_base;
        avcodec_open2(codecs[i], decoder, nullptr);
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            out.videoCodec = avcodec_get_name(st->codecpar->codec_id);
            out.width = st->codecpar->width;
            out.height = st->codecpar->height;
        } else {
            DecodedTrack track;
            const AVDictionaryEntry* title = av_dict_get(st->metadata, "title", nullptr, 0);
            if (title == nullptr) {
                title = av_dict_get(st->metadata, "handler_name", nullptr, 0);
            }
            track.title = title != nullptr ? title->value : "";
            track.codec = avcodec_get_name(st->codecpar->codec_id);
            track.rate = st->codecpar->sample_rate;
            track.channels = st->codecpar->ch_layout.nb_channels;
            trackOf[i] = static_cast<int>(out.tracks.size());
            out.tracks.push_back(track);
        }
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto take = [&](unsigned index) {
        AVCodecContext* codec = codecs[index];
        const AVStream* st = format->streams[index];
        while (avcodec_receive_frame(codec, frame) >= 0) {
            if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                DecodedFrame f;
                const int64_t pts = frame->best_effort_timestamp;
                f.timeUs = av_rescale_q(pts, st->time_base, AVRational{1, 1000000});
                f.pixels.resize(std::size_t(frame->width) * frame->height);
                for (int y = 0; y < frame->height; ++y) {
                    for (int x = 0; x < frame->width; ++x) {
                        f.pixels[std::size_t(y) * frame->width + x] = Pixel(frame, x, y);
                    }
                }
                out.frames.push_back(std::move(f));
            } else {
                DecodedTrack& track = out.tracks[trackOf[index]];
                for (int i = 0; i < frame->nb_samples; ++i) {
                    for (int c = 0; c < track.channels; ++c) {
                        track.samples.push_back(Sample(frame, c, i, track.channels));
                    }
                }
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        const auto index = static_cast<unsigned>(packet->stream_index);
        avcodec_send_packet(codecs[index], packet);
        av_packet_unref(packet);
        take(index);
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        avcodec_send_packet(codecs[i], nullptr);
        take(i);
        avcodec_free_context(&codecs[i]);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&format);
    out.ok = true;
    return out;
}

}  // namespace record_test
