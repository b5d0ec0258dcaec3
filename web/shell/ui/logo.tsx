import type { SVGProps } from 'react';
import { cn } from '../cn';

const MARK_FILL = '#FF4800';
// A rounded square with a "V" cut out of it (even-odd fill), inside the mark's view box.
const MARK_PATH =
  'M9.37 6.78h17.11a9 9 0 0 1 9 9v17.11a9 9 0 0 1-9 9H9.37a9 9 0 0 1-9-9V15.78a9 9 0 0 1 9-9Z' +
  'M8.6 14.9h5.3l4.02 12.1 4.02-12.1h5.3l-6.75 18.5h-5.14Z';

type LogoProps = Omit<SVGProps<SVGSVGElement>, 'viewBox' | 'role'>;

/** The mark alone, for the collapsed sidebar. */
export function VantorelleMark({ className, ...props }: LogoProps) {
  return (
    <svg viewBox="0.37 6.78 35.11 35.11" role="img" aria-label="Vantorelle" className={cn('size-6', className)} {...props}>
      <path d={MARK_PATH} fill={MARK_FILL} fillRule="evenodd" />
    </svg>
  );
}

/**
 * The wordmark: the mark in its colour and the letters in the current text
 * colour (the sidebar sets #283A5E on light and #F2F4F8 on dark).
 */
export function VantorelleLogo({ className, ...props }: LogoProps) {
  return (
    <svg viewBox="0 0 219 62" role="img" aria-label="Vantorelle by Merrowfeld" className={cn('h-6 w-auto', className)} {...props}>
      <path d={MARK_PATH} fill={MARK_FILL} fillRule="evenodd" />
      <text
        x="44.5"
        y="34"
        fill="currentColor"
        fontFamily="'Inter Variable', Inter, system-ui, sans-serif"
        fontSize="29"
        fontWeight="640"
        letterSpacing="-0.8"
      >
        Vantorelle
      </text>
      <text
        x="45.5"
        y="55.5"
        fill="currentColor"
        fillOpacity="0.55"
        fontFamily="'Inter Variable', Inter, system-ui, sans-serif"
        fontSize="12.5"
        fontWeight="500"
        letterSpacing="0.1"
      >
        by Merrowfeld
      </text>
    </svg>
  );
}
