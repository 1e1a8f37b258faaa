#pragma once
// Told, on the worker thread, where the link's batches of received frames begin and end, so
// that a receiver that holds work back for a burst of frames (the display's redraw request)
// lets it go once the burst is in. Quick; never calls back into the link.

class ILinkReadBatch {
  public:
    virtual ~ILinkReadBatch() = default;
    // Bytes have come in; the frames in them follow.
    virtual void OnReadBatchBegin() = 0;
    // Every frame that came in so far has been handed over, and the link now waits for the
    // gateway because nothing more is there, or a steady stream has gone on for the longest
    // batch, or the connection ends (then before the sink's OnLinkClosed).
    virtual void OnReadBatchEnd() = 0;
};
