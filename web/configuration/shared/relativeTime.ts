// The configuration screens' form of a relative time lives with the page's other two forms.
export { relativeTimeAgo as relativeTime } from '../../shell/ui';
