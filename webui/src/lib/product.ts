// Settings of the product, not of the agent.
export const TERMS_URL = "https://corvanet.com/terms";
export const PRIVACY_URL = "https://corvanet.com/privacy";
