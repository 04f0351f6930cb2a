#pragma once
// What a part below the application may ask of the decoder's processing
// thread: a sound-card stream that gives up opening stops it, so the program
// does not go on deciding about a card it cannot have. The application
// implements it and stores the implementation in the instance configuration
// for as long as that exists.
//
// Threads: stopProcessingThread may be called from any thread and does not
// wait for the processing thread to end.

class ProcessingThreadControl {
public:
    // Ends the processing thread's loop without waiting for it.
    virtual void stopProcessingThread() = 0;

protected:
    ProcessingThreadControl() = default;
    ~ProcessingThreadControl() = default;
    ProcessingThreadControl(const ProcessingThreadControl&) = delete;
    ProcessingThreadControl& operator=(const ProcessingThreadControl&) = delete;
};
