// What the core agent sees of the service that owns it.
#ifndef WARDLEN_COMMON_I_CDP_COMMON_AGENT_H
#define WARDLEN_COMMON_I_CDP_COMMON_AGENT_H

class CdpCoreAgent;

class ICdpCommonAgent {
public:
    virtual ~ICdpCommonAgent() {}
    virtual CdpCoreAgent* GetCdpCoreAgent() = 0;
};

#endif  // WARDLEN_COMMON_I_CDP_COMMON_AGENT_H
