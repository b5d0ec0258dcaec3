// Paths shared by the start-up code and the signed-in layout without tying one to the other.
export const CHAT_PATH = '/agent/chat';
export const CONNECTED_PATH = '/agent/customize/connected';
