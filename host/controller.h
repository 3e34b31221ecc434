// The gateway's controller object, handed to each device at Init.
#pragma once

class SMDController {
public:
    virtual ~SMDController();
};
