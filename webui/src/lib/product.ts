// Settings of the product, not of the agent. The controller host is the service host the agent
// registers with by default.
export const DEFAULT_CONTROLLER_HOST = "corvanet.com";
export const TERMS_URL = "https://corvanet.com/terms";
export const PRIVACY_URL = "https://corvanet.com/privacy";
